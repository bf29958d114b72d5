# Writes log-like text for scripts/bench: a service's request log with timestamps, levels,
# components, request ids that recur over a few lines, paths, statuses, durations and
# messages. The same seed gives the same text (run it with mawk: awks differ in rand()).
#   mawk -v seed=N -v bytes=N -f log-text.awk      (prints at least `bytes` bytes)
# With -v traced=1 every line also carries a random trace id, so the text compresses about
# 4:1 instead of about 6:1.
function pick(list, n) { return list[1 + int(rand() * n)] }
# Small values are common, large ones rare, as in real counters and durations.
function skewed(max) { return int(rand() * rand() * rand() * max) }
BEGIN {
  srand(seed)
  nlevel = split("INFO INFO INFO INFO INFO INFO INFO INFO INFO INFO DEBUG DEBUG DEBUG DEBUG WARN WARN ERROR", level, " ")
  ncomp = split("api-gateway auth billing search storage scheduler mailer thumbnailer", comp, " ")
  nmethod = split("GET GET GET GET GET GET POST POST PUT DELETE", method, " ")
  npath = split("/v1/users/%d|/v1/users/%d/orders|/v1/files/%d/content|/healthz|/v1/sessions|/v1/search?q=item%d&page=2|/static/app.%d.js|/v1/reports/%d/export|/v1/invoices/%d", path, "|")
  nmsg = split("request completed|request completed|request completed|cache miss for key user:%d|retrying upstream connection, %d ms since the last attempt|slow query on table orders took %d ms|token refreshed for account %d|queue depth is %d|failed to parse header: unexpected byte at offset %d|connection reset by peer while reading response, conn=%d|scheduled job cleanup-%d finished|wrote %d bytes to /var/lib/storage/blobs", msg, "|")
  nstatus = split("200 200 200 200 200 200 201 204 304 400 404 500", status, " ")
  year = 2024; month = 3; day = 5; hour = 14; minute = 2; second = 11; milli = 0
  req = ""; written = 0
  while (written < bytes) {
    milli += int(rand() * 3)
    if (milli >= 1000) {
      milli -= 1000
      if (++second == 60) { second = 0; if (++minute == 60) { minute = 0; if (++hour == 24) { hour = 0; day++ } } }
    }
    if (req == "" || rand() < 0.35) {
      req = sprintf("%04x%04x", int(rand() * 65536), int(rand() * 65536))
      c = pick(comp, ncomp); pid = 1000 + int(rand() * 16)
    }
    line = sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ %-5s [%s] pid=%d req=%s %s " pick(path, npath) " status=%s dur_ms=%d bytes=%d msg=\"" pick(msg, nmsg) "\"\n",
      year, month, day, hour, minute, second, milli, pick(level, nlevel), c, pid, req,
      pick(method, nmethod), skewed(200000), pick(status, nstatus), skewed(3000), skewed(1000000), skewed(20000))
    if (traced) line = sprintf("trace=%04x%04x%04x%04x%04x%04x%04x%04x%04x%04x ", int(rand() * 65536), int(rand() * 65536), int(rand() * 65536), int(rand() * 65536), int(rand() * 65536), int(rand() * 65536), int(rand() * 65536), int(rand() * 65536), int(rand() * 65536), int(rand() * 65536)) line
    printf "%s", line
    written += length(line)
  }
}
