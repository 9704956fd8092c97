-- wrk script: one MCP tools/call of a trivial tool per request, answered as
-- JSON (no event stream), on kept-alive connections.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
-- The official SDK refuses a request whose Accept lacks the event stream even
-- when it answers JSON; our layer streams whenever the event stream is
-- admitted. So each server gets the Accept under which it answers JSON.
wrk.headers["Accept"] = os.getenv("MCP_BENCH_ACCEPT") or "application/json"
wrk.headers["MCP-Protocol-Version"] = "2025-06-18"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test_simple_text","arguments":{}}}'

function done(summary, latency, requests)
  io.write(string.format("MCPBENCH rps=%.1f p50_us=%d p99_us=%d errors=%d requests=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status +
    summary.errors.timeout, summary.requests))
end
