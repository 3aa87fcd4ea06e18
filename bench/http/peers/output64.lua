-- mod_lua handler writing what big_output.wasm writes for 67108864: 64 MiB
-- of 'x' in 64 KiB pieces.
local piece = string.rep("x", 65536)
function handle(r)
  r.content_type = "text/plain"
  for _ = 1, 1024 do r:write(piece) end
  return apache2.OK
end
