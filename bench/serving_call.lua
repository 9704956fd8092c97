-- wrk script: one JSON-RPC request per call on kept-alive connections, the
-- body taken from SERVING_BENCH_BODY (a tools/list or a tools/call), with
-- the headers an MCP client sends; Accept from SERVING_BENCH_ACCEPT.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = os.getenv("SERVING_BENCH_ACCEPT") or "application/json"
wrk.headers["MCP-Protocol-Version"] = "2025-06-18"
wrk.body = os.getenv("SERVING_BENCH_BODY")

function done(summary, latency, requests)
  io.write(string.format("SERVINGBENCH rps=%.1f p50_us=%d p99_us=%d errors=%d requests=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status +
    summary.errors.timeout, summary.requests))
end
