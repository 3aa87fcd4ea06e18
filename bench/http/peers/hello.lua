-- mod_lua handler writing the same response as the tessaro CGI guest.
function handle(r)
  r.content_type = "text/plain"
  r:puts("Hello, world!\n")
  return apache2.OK
end
