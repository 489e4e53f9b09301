// The REST calls the bench set-up scripts make: JSON or multipart form bodies, a failure thrown.
export function client(api) {
  return async function call(method, path, { token, body, form } = {}) {
    const headers = {};
    if (!form) headers['Content-Type'] = 'application/json';
    if (token) headers['x-auth-token'] = token;
    const res = await fetch(api + path, { method, headers, body: form ?? (body && JSON.stringify(body)) });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${json.message}`);
    return json;
  };
}

export function form(fields) {
  const f = new FormData();
  for (const [k, v] of Object.entries(fields)) f.append(k, v);
  return f;
}
