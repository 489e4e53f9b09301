wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-auth-token"] = "4b10f655a431194e90d4370d60b99205aa82d77c73395f5e837ddcde117fc11e"
wrk.body = '{"items":[{"productId":"389a911c0dc599578ce25301","quantitySold":1}],"customerName":"","notes":"","amountPaid":1.15}'
