// Sends large request bodies with Node's own fetch (the transport of the JavaScript SDKs) to
// routes that refuse them before reading them whole, and counts how many tries get the
// refusal's status rather than a connection error. TARGETS is a JSON list of
// {name, url, headers, bytes, status}; TRIES is the number of tries per target. Prints one
// JSON object: for each name, the statuses and errors seen.
const targets = JSON.parse(process.env.TARGETS);
const tries = Number(process.env.TRIES || 20);
const out = {};

for (const t of targets) {
  const seen = { wanted: 0, other: [] };
  // A valid JSON body of the asked size, so that only the refusal under test can answer it.
  const prefix = '{"model":"devgateway/echo","messages":[{"role":"user","content":"';
  const suffix = '"}]}';
  const body = Buffer.alloc(t.bytes, 'x');
  body.write(prefix, 0);
  body.write(suffix, t.bytes - suffix.length);
  for (let i = 0; i < tries; i++) {
    try {
      const res = await fetch(t.url, {
        method: 'POST',
        headers: { 'content-type': 'application/json', ...t.headers },
        body,
        signal: AbortSignal.timeout(30000),
      });
      await res.arrayBuffer();
      if (res.status === t.status) {
        seen.wanted += 1;
      } else {
        seen.other.push(`HTTP ${res.status}`);
      }
    } catch (err) {
      seen.other.push(String(err?.cause?.code ?? err?.cause?.message ?? err?.message ?? err));
    }
  }
  out[t.name] = seen;
}
console.log(JSON.stringify(out));
