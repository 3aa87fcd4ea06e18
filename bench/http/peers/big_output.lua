-- mod_lua handler writing as many bytes as its query string says ('x'
-- repeated) in 64 KiB pieces, as the big_output guest does.
function handle(r)
  r.content_type = "text/plain"
  local piece = string.rep("x", 65536)
  local left = tonumber(r.args) or 0
  while left > 0 do
    local n = left < 65536 and left or 65536
    r:write(n == 65536 and piece or piece:sub(1, n))
    left = left - n
  end
  return apache2.OK
end
