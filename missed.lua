local n = 0
local sale = '{"items":[{"productId":"389a911c0dc599578ce25301","quantitySold":1}],"customerName":"","notes":"","amountPaid":1.15}'
request = function()
  n = n + 1
  if n % 2 == 1 then
    return wrk.format("POST", "/api/sales/batch", {["Content-Type"] = "application/json", ["x-auth-token"] = "4b10f655a431194e90d4370d60b99205aa82d77c73395f5e837ddcde117fc11e"}, sale)
  end
  return wrk.format("GET", "/api/products", {["x-auth-token"] = "4b10f655a431194e90d4370d60b99205aa82d77c73395f5e837ddcde117fc11e"})
end
