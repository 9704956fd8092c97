-- wrk script: one MCP tools/call per request, the call's JSON-RPC body taken
-- from SEARCH_BENCH_BODY, answered as JSON on kept-alive connections.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"
wrk.headers["MCP-Protocol-Version"] = "2025-06-18"
wrk.body = os.getenv("SEARCH_BENCH_BODY")

function done(summary, latency, requests)
  io.write(string.format("SEARCHBENCH rps=%.1f p50_us=%d p99_us=%d errors=%d requests=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status +
    summary.errors.timeout, summary.requests))
end
