-- wrk script: with BENCH_POST_FILE set, every request POSTs that file's bytes;
-- at the end one machine-readable RESULT line is printed.
local post = os.getenv("BENCH_POST_FILE")
if post and post ~= "" then
  local f = assert(io.open(post, "rb"))
  wrk.method = "POST"
  wrk.body = f:read("*a")
  f:close()
  wrk.headers["Content-Type"] = "application/octet-stream"
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%.1f p99_us=%.1f socket_errors=%d non2xx=%d bytes=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status, summary.bytes))
end
