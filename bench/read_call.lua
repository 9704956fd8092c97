-- wrk script: one tools/call of the read tool per request (the body comes
-- from READ_BENCH_BODY), answered as JSON, on one kept-alive connection.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"
wrk.headers["MCP-Protocol-Version"] = "2025-06-18"
wrk.body = os.getenv("READ_BENCH_BODY")

function done(summary, latency, requests)
  io.write(string.format("READBENCH p50_us=%d p99_us=%d errors=%d requests=%d\n",
    latency:percentile(50), latency:percentile(99),
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status +
    summary.errors.timeout, summary.requests))
end
