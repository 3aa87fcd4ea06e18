-- mod_lua handler echoing the request body (read whole: mod_lua's way).
function handle(r)
  r.content_type = "application/octet-stream"
  r:write(r:requestbody() or "")
  return apache2.OK
end
