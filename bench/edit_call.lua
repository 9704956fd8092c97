-- wrk script: tools/call of the edit tool, the two bodies EDIT_BENCH_BODY_A
-- and EDIT_BENCH_BODY_B taking turns (each undoes the other), on one
-- kept-alive connection. An answer holding an error result counts as failed.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json"
wrk.headers["MCP-Protocol-Version"] = "2025-06-18"
local bodies = { os.getenv("EDIT_BENCH_BODY_A"), os.getenv("EDIT_BENCH_BODY_B") }
local threads = {}
n = 0
failed = 0

function setup(thread)
  table.insert(threads, thread)
end

request = function()
  n = n + 1
  return wrk.format(nil, nil, nil, bodies[(n % 2) + 1])
end

response = function(status, headers, body)
  if status ~= 200 or body:find('"isError":true', 1, true) then failed = failed + 1 end
end

function done(summary, latency, requests)
  local refused = 0
  for _, t in ipairs(threads) do refused = refused + t:get("failed") end
  io.write(string.format("EDITBENCH p50_us=%d p99_us=%d errors=%d requests=%d\n",
    latency:percentile(50), latency:percentile(99),
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status +
    summary.errors.timeout + refused, summary.requests))
end
