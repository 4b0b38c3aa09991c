-- wrk script for scripts/bench.sh: one small, non-streamed chat completion per request.
-- The bearer credential comes from the environment (CORVANE_BENCH_AUTH): the service key
-- when wrk talks to the gateway directly, the proxy's local token when it goes through the
-- proxy. Any answer other than 200 counts in wrk's "Non-2xx" line, which bench.sh checks.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. (os.getenv("CORVANE_BENCH_AUTH") or "")
wrk.body = '{"model":"devgateway/echo","messages":[{"role":"user","content":"Say hello."}]}'
