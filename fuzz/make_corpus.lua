-- Writes the seed corpus of every fuzz harness: corpus/<harness>/<seed>, beside this
-- script (or under the directory given as argument 1).
--
--   lua5.2 fuzz/make_corpus.lua [directory]
--
-- Each seed is written field by field in the input format the harness reads
-- (harness.cpp, lua_targets.cpp, engine_targets.cpp): the two must change together.
-- The seeds are plausible records and answers plus the edge cases of each call, so that
-- a short fuzz run starts from the interesting paths instead of searching for them.

local here = arg[0]:match("^(.*)/[^/]*$") or "."
local out = arg[1] or (here .. "/corpus")

local floor, char, rep = math.floor, string.char, string.rep

-- ---- bytes ----

local function le(v, n)
  local t = {}
  for i = 1, n do
    t[i] = char(v % 256)
    v = floor(v / 256)
  end
  return table.concat(t)
end
local function u8(v) return char(v % 256) end
local function u16(v) return le(v % 65536, 2) end
local function u32(v) return le(v % 4294967296, 4) end
local function u64(v) return le(v, 8) end              -- exact up to 2^53
local function i8(v) return u8(v % 256) end
local function zeros(n) return rep("\0", n) end
local function blob(s) return u16(#s) .. s end
local function cat(...) return table.concat({ ... }) end

-- A record of size bytes, zero but for {offset, bytes} pieces.
local function record(size, pieces)
  local s = zeros(size)
  for _, p in ipairs(pieces) do
    local off, b = p[1], p[2]
    assert(off + #b <= size, "piece past the end")
    s = s:sub(1, off) .. b .. s:sub(off + #b + 1)
  end
  return s
end

local function hex(h) return (h:gsub("%s", ""):gsub("..", function(x) return char(tonumber(x, 16)) end)) end

-- ---- writing ----

local seeds = {}
local function seed(harness, name, bytes)
  seeds[#seeds + 1] = { harness, name, bytes }
end

-- ---- pieces shared by several formats ----

-- answer keys shared by every answer: flags bit 0 status, bit 1 error
local function common(flags, status, err)
  local s = u8(flags)
  if flags % 2 == 1 then s = s .. i8(status or -1) end
  if floor(flags / 2) % 2 == 1 then s = s .. blob(err or "engine failure") end
  return s
end

-- kyi_get_error answers: a count, then flags (bit 0 null, bit 1 text in the buffer,
-- bit 2 a text of the library's own) and the texts
local no_error_answers = u8(0)
local function error_answers(text) return u8(1) .. u8(2) .. blob(text) end
local function own_error_answers(text) return u8(1) .. u8(4) .. blob(text) end

-- push_value selectors (harness.cpp)
local V = { nil_ = 0, false_ = 1, true_ = 2, int8 = 3, u32 = 4, f64 = 5, string = 6,
            numstr = 7, empty = 8, list = 9, func = 10, foreign = 11, handle = 12 }

-- string_or_other / number_or_other in their proper forms
local function str(s) return u8(0) .. blob(s) end
local function num(n) return u8(0) .. u32(n) end
local function other(sel, ...) return u8(0x80) .. u8(sel) .. table.concat({ ... }) end

-- a field: present (1) with its value, or absent (0)
local function field(v) return v and (u8(1) .. v) or u8(0) end

-- metatable modes (harness.cpp): none, value, raise, collect, close
local MT = { none = 0, value = 1, raise = 2, collect = 3, close = 4 }

-- ---- log entry records ----

local function log_entry(t)
  local parts = (t.block1 or 0) + (t.part6 or 0) + (t.block2 or 0) + (t.block3 or 0) +
                (t.block4 or 0) + (t.block5 or 0)
  return record(288, {
    { 32, u32(t.record_size or (224 + parts - 16)) },
    { 40, u32(t.entry_size or 224) },
    { 44, u16(t.action or 2) }, { 46, u16(t.status or 1) }, { 48, u32(t.id or 40001) },
    { 60, u16(t.pos or 12) }, { 62, u16(t.addr_flags or 0x10) },
    { 80, u16(t.note_length or #(t.note or "")) }, { 82, u16(t.block1 or 0) },
    { 84, t.note or "" }, { 100, u16(t.part6 or 0) }, { 108, u16(t.flags or 0) },
    { 120, u32(t.count or 1) }, { 124, u16(t.policy or 1007) },
    { 126, t.dmac or hex("001a2b3c4d5e") }, { 132, t.smac or hex("525400abcdef") },
    { 138, hex("0800") },
    { 140, t.ip or hex("45000034 1c464000 4006 0000 c0a8000a 0a000005") },
    { 164, t.dip6 or zeros(16) },
    { 208, u32(t.pid or 812) }, { 224, u16(t.block2 or 0) }, { 240, u16(t.block3 or 0) },
    { 242, u8(t.iftype or 1) }, { 264, u16(t.block4 or 0) }, { 280, u16(t.block5 or 0) },
    { 284, u32(t.value or 3) },
  })
end

local ssh = log_entry({ note = "block ssh", block1 = 20, block3 = 14 })

-- ---- Lua input harnesses ----

seed("logparse", "ssh", ssh)
seed("logparse", "merged-ipv6", log_entry({ note = "", flags = 0x0640, addr_flags = 0x20,
  dip6 = hex("20010db8000000000000000000000001") }))
seed("logparse", "short", ssh:sub(1, 287))
seed("logparse", "longer", ssh .. "trailing bytes")
seed("logparse", "entry-size", log_entry({ entry_size = 200 }))
seed("logparse", "sizes-disagree", log_entry({ record_size = 5, block1 = 20 }))
seed("logparse", "note-too-long", log_entry({ note = "0123456789abcdef", note_length = 17 }))

seed("parse_hashevent", "ipv4", log_entry({ action = 6 }):sub(1, 212))
seed("parse_hashevent", "ipv6", log_entry({ action = 0x0100, addr_flags = 0x20,
  dip6 = hex("fe800000000000000000000000000001") }))
seed("parse_hashevent", "neither", log_entry({ addr_flags = 0, action = 3 }):sub(1, 240))
seed("parse_hashevent", "short", ssh:sub(1, 211))

-- set_file_hash: answers of kyi_set_file_hash and kyi_get_error, then the argument
local hash_list = u32(1) .. hex("00112233445566778899aabbccddeeff0011223344556677")
seed("set_file_hash", "list", cat(u8(0), no_error_answers, u8(0), hash_list))
seed("set_file_hash", "clear", cat(u8(0), no_error_answers, u8(0)))
seed("set_file_hash", "refused", cat(u8(1), common(3, -1, "refused"), error_answers("x"),
  u8(0), hash_list))
seed("set_file_hash", "version-2", cat(u8(0), no_error_answers, u8(0), u32(2), "xx"))
seed("set_file_hash", "short", cat(u8(0), no_error_answers, u8(0), "\1\0"))
seed("set_file_hash", "number", cat(u8(0), no_error_answers, u8(1), u8(V.u32), u32(1)))
seed("set_file_hash", "no-argument", cat(u8(0), no_error_answers, u8(2)))

-- set_udso: answers, then the shape byte, the options and the entries
local udso_word = { ipv4 = 0, ipv6 = 1, domain = 2, more = 3, cleanup = 4, empty = 5,
                    ip = 6, i = 7, d = 8, m = 9, c = 10 }
local function options(...)
  local t = { u8(select("#", ...)) }
  for _, w in ipairs({ ... }) do t[#t + 1] = u8(udso_word[w]) end
  return table.concat(t)
end
local function udso_entry(t)
  return cat(u8(0),
    field(t.subtype and u8(t.subtype == "udso" and 0 or t.subtype == "vaso" and 0x40 or 0x80)
          .. (t.subtype_value or "")),
    field(t.action and num(t.action)), field(t.ruleId and num(t.ruleId)),
    field(t.expiredUtcTime and num(t.expiredUtcTime)),
    field(t.riskLevel and num(t.riskLevel)), field(t.data and str(t.data)),
    u8(t.mt or MT.none))
end
local function entries(...)
  local list = { ... }
  return u8(#list) .. table.concat(list)
end

seed("set_udso", "ipv4", cat(u8(0), no_error_answers, u8(0), options("ipv4"),
  entries(udso_entry({ subtype = "udso", data = "192.0.2.1" }),
          udso_entry({ subtype = "vaso", action = 1, ruleId = 7, expiredUtcTime = 4294967295,
                       riskLevel = 2, data = "198.51.100.0/24" }))))
seed("set_udso", "domain-more", cat(u8(0), no_error_answers, u8(0),
  options("more", "domain"), entries(udso_entry({ subtype = "udso", data = "bad.example" }))))
seed("set_udso", "cleanup", cat(u8(1), common(1, 0), no_error_answers, u8(0),
  options("c", "ipv6"), entries()))
seed("set_udso", "refused", cat(u8(2), common(0), common(1, -5), no_error_answers, u8(0),
  options("ipv4"), entries(udso_entry({ subtype = "udso", data = "a" }),
                           udso_entry({ subtype = "udso", data = "b" }),
                           udso_entry({ subtype = "udso", data = "c" }))))
seed("set_udso", "bad-fields", cat(u8(0), no_error_answers, u8(0), options("ipv4"),
  entries(udso_entry({ subtype = "other", subtype_value = blob("udsox"), data = "" }),
          cat(u8(0), field(u8(0)), field(other(V.string, blob("x"))), u8(0), u8(0), u8(0),
              field(other(V.empty)), u8(MT.none)),
          cat(u8(0x80), u8(V.u32), u32(5)))))
seed("set_udso", "metatables", cat(u8(0), no_error_answers, u8(0), options("ipv4"),
  entries(udso_entry({ subtype = "udso", data = "a", mt = MT.collect }),
          udso_entry({ subtype = "udso", data = "b", mt = MT.value }),
          udso_entry({ subtype = "udso", data = "c", mt = MT.raise }),
          udso_entry({ subtype = "udso", data = "d", mt = MT.close }))))
seed("set_udso", "no-type", cat(u8(0), no_error_answers, u8(0), options("more", "m"),
  entries()))

-- ssl_master_secret: answers, the shape byte, the list of entries
local function secret_answer(t)
  local flags = (t.status and 1 or 0) + (t.err and 2 or 0) + (t.results and 4 or 0) +
                (t.out8 and 8 or 0)
  local s = common(flags, t.status, t.err)
  if t.results then
    s = s .. u8(#t.results)
    for _, r in ipairs(t.results) do s = s .. u32(r[1]) .. u32(r[2]) end
  end
  if t.out8 then s = s .. u64(t.out8) end
  return s
end
local function secret_entry(t)
  local secret
  if t.tls12 then
    secret = cat(u8(0), field(str(t.tls12)), u8(0), u8(0), u8(0), u8(0), u8(0), u8(0),
                 u8(MT.none))
  else
    local f = { u8(0), u8(0) }                  -- the table, no tls12SecretMk
    for i = 1, 6 do f[#f + 1] = field(t.tls13[i] and str(t.tls13[i])) end
    f[#f + 1] = u8(MT.none)
    secret = table.concat(f)
  end
  return cat(u8(0), field(num(t.major or 3)), field(num(t.minor or 3)),
    field(str(t.crandom or rep("\7", 32))), field(t.lib and str(t.lib)),
    field(t.ver and str(t.ver)), field(secret), u8(t.mt or MT.none))
end
local function secret_list(...)
  local list = { ... }
  return u8(0) .. u8(#list) .. table.concat(list)
end

seed("ssl_master_secret", "tls12", cat(u8(0), no_error_answers,
  secret_list(secret_entry({ lib = "openssl", ver = "3.0.2", tls12 = rep("\42", 48) }))))
seed("ssl_master_secret", "tls13", cat(u8(1), secret_answer({ results = { { 0, 2 } } }),
  no_error_answers, secret_list(secret_entry({ minor = 4,
    tls13 = { rep("a", 32), rep("b", 48), rep("c", 64), rep("d", 32), nil, rep("f", 48) } }))))
seed("ssl_master_secret", "two-results", cat(u8(1),
  secret_answer({ results = { { -22, 0 }, { 1, 4294967295 } }, out8 = 2 }), no_error_answers,
  secret_list(secret_entry({ tls12 = rep("\1", 48) }),
              secret_entry({ crandom = rep("\9", 32), tls12 = rep("\2", 48), mt = MT.collect }))))
seed("ssl_master_secret", "refused", cat(u8(1), secret_answer({ status = -1, err = "no session" }),
  error_answers(rep("e", 120)), secret_list(secret_entry({ tls12 = rep("\3", 48) }))))
seed("ssl_master_secret", "bad-version", cat(u8(0), no_error_answers,
  secret_list(secret_entry({ tls12 = rep("\3", 48) }), secret_entry({ major = 2, tls12 = "x" }))))
seed("ssl_master_secret", "bad-sizes", cat(u8(0), no_error_answers,
  secret_list(secret_entry({ crandom = rep("r", 31), tls12 = rep("\3", 48) }),
              secret_entry({ minor = 4, tls13 = { rep("a", 33) } }))))
seed("ssl_master_secret", "close-in-read", cat(u8(0), no_error_answers,
  secret_list(secret_entry({ tls12 = rep("\3", 48), mt = MT.close }))))
seed("ssl_master_secret", "big-list", cat(u8(0), no_error_answers, u8(2), u16(3000),
  secret_entry({ tls12 = rep("\3", 48) })))
seed("ssl_master_secret", "huge-list", cat(u8(0), no_error_answers, u8(6), u16(10),
  secret_entry({ tls12 = rep("\3", 48) })))

-- ---- engine answer harnesses ----

-- kyi_ioctl answers: flags, status, error, record, fill, returned
local function ioctl(t)
  local flags = (t.status and 1 or 0) + (t.err and 2 or 0) + (t.record and 4 or 0) +
                (t.fill and 8 or 0) + (t.returned and 16 or 0)
  local s = common(flags, t.status, t.err)
  if t.record then s = s .. blob(t.record) end
  if t.fill then s = s .. u8(t.fill) end
  if t.returned then s = s .. u32(t.returned) end
  return u8(1) .. s
end

local function url_v2(t)
  local uri, host, ua, ref = t.uri or "/index.html", t.host or "www.example.com",
    t.ua or "", t.ref or ""
  local texts = uri .. "\0" .. host .. "\0" .. (ua ~= "" and ua .. "\0" or "") ..
                (ref ~= "" and ref .. "\0" or "")
  return record(96, {
    { 0, u32(t.type or 2) }, { 4, u32(96 + #texts) }, { 12, u32(t.req_id or 1001) },
    { 16, u32(t.pid or 1200) }, { 20, hex("0050") }, { 24, u32(0xc000020a) },
    { 28, t.ipv6 or zeros(16) },
    { 44, u32(t.host_len or #host) }, { 48, u32(t.uri_len or #uri) },
    { 52, u32(t.ua_len or #ua) }, { 56, u32(t.ref_len or #ref) },
    { 92, u32(t.flags or 0x02) },
  }) .. texts
end

local function url_v1(t)
  local uri, host = t.uri or "/", t.host or "www.example.com"
  local texts = uri .. "\0" .. host .. "\0"
  return record(52, {
    { 0, u32(1) }, { 4, u32(52 + #texts) }, { 12, u32(1002) }, { 16, hex("01bb") },
    { 20, u32(0xc6336407) }, { 40, u32(t.host_len or #host) }, { 44, u32(t.uri_len or #uri) },
    { 48, u32(t.flags or 0x11) },
  }) .. texts
end

seed("event_get", "v2", cat(u8(2), ioctl({ record = url_v2({
  ua = "Mozilla/5.0 (X11; Linux x86_64)", ref = "http://www.example.org/" }) }),
  no_error_answers))
seed("event_get", "v2-sni-ipv6", cat(u8(0), ioctl({ record = url_v2({ uri = "",
  host = "malware.example.test", flags = 0x34,
  ipv6 = hex("20010db8000000000000000000000025") }) }), no_error_answers))
seed("event_get", "v1", cat(u8(1), ioctl({ record = url_v1({}), fill = 0x41 }), no_error_answers))
seed("event_get", "type-mismatch", cat(u8(1), ioctl({ record = url_v2({}) }), no_error_answers))
seed("event_get", "lengths-past-buffer", cat(u8(2), ioctl({ record = url_v2({
  ua = "agent", ua_len = 8100 }) }), no_error_answers))
seed("event_get", "uri-wraps", cat(u8(2), ioctl({ record = url_v2({ uri_len = 4294967295 }) }),
  no_error_answers))
seed("event_get", "failure", cat(u8(2), ioctl({ status = -1, err = "no event" }),
  error_answers(rep("x", 150))))

local function telemetry(t)
  local uri, domain = t.uri or "/", t.domain or "www.example.com"
  local body = uri .. "\0" .. domain .. "\0"
  local size = 72 + #body
  size = size + (4 - size % 4) % 4
  return record(72, {
    { 4, u32(t.body_len or (size - 8)) }, { 8, u32(t.uri_len or #uri) },
    { 12, u32(t.domain_len or #domain) }, { 16, u32(t.pid or 4242) },
    { 24, u64(t.time or 1700000001000) },
    { 64, u16((t.method or 2) + (t.blocked and 32 or 0) + (t.status or 200) * 64) },
  }) .. body .. zeros(size - 72 - #body)
end

local two = telemetry({ uri = "/index.html" }) ..
            telemetry({ uri = "/checkout", domain = "shop.example.net", method = 12,
                        blocked = true, status = 403 })
seed("get_wrs_telemetric", "two", cat(ioctl({ record = two, returned = #two }), no_error_answers))
seed("get_wrs_telemetric", "returned-past-buffer",
  cat(ioctl({ record = two, returned = 9000 }), no_error_answers))
seed("get_wrs_telemetric", "cut", cat(ioctl({ record = two, returned = #two - 5 }),
  no_error_answers))
seed("get_wrs_telemetric", "body-too-short", cat(ioctl({ record = telemetry({ body_len = 10 }),
  returned = 100 }), no_error_answers))
seed("get_wrs_telemetric", "texts-past-record", cat(ioctl({
  record = telemetry({ uri_len = 300 }), returned = 200 }), no_error_answers))
seed("get_wrs_telemetric", "methods", cat(ioctl({ record = telemetry({ method = 31 }) ..
  telemetry({ method = 21 }) .. telemetry({ method = 17 }), returned = 3000 }), no_error_answers))
seed("get_wrs_telemetric", "failure", cat(ioctl({ status = 5, err = "busy" }),
  error_answers("busy")))

-- get_ssl_app_control: replies to the pid list and rule queries, in the order asked
local function reply(rec) return u8(4) .. blob(rec) end
local function pid_list(count, total, pids)
  local s = u32(1) .. u32(0) .. u32(count) .. u32(total)
  for _, p in ipairs(pids) do s = s .. u32(p) end
  return s
end
local function rules(t)
  local ports = ""
  for _, p in ipairs(t.ports or {}) do ports = ports .. u16(p) end
  return record(40, {
    { 0, u32(1) }, { 4, u32(1) }, { 8, u32(t.pid or 0) }, { 12, u8(t.status or 0) },
    { 16, u8(t.out_flags or 0) }, { 20, u32(t.out_bypass or 0) }, { 24, u32(t.out_scan or 0) },
    { 28, u8(t.in_flags or 0) }, { 32, u32(t.in_bypass or 0) }, { 36, u32(t.in_scan or 0) },
  }) .. ports
end
local function replies(...)
  local list = { ... }
  return u8(#list) .. table.concat(list)
end

local many = {}
for i = 1, 150 do many[i] = 1000 + i end
seed("get_ssl_app_control", "three-pids", replies(
  reply(pid_list(3, 3, { 1201, 1377, 1400 })),
  reply(rules({ pid = 1201, out_flags = 1, out_scan = 2, ports = { 443, 8443 } })),
  reply(rules({ status = 1 })),
  reply(rules({ status = 2, out_bypass = 100, in_scan = 50 })),
  reply(rules({ in_flags = 0x0c, out_bypass = 100, in_scan = 50, ports = many }))))
seed("get_ssl_app_control", "cut-list", replies(
  reply(pid_list(2, 5, { 1, 2 })), reply(pid_list(5, 5, { 1, 2, 3, 4, 5 })),
  reply(rules({ in_flags = 4, in_bypass = 3, ports = { 1, 2, 3 } })),
  reply(rules({ out_flags = 3, in_flags = 3 }))))
seed("get_ssl_app_control", "count-past-room", replies(
  reply(pid_list(4000000000, 0, { 7 })), reply(rules({ out_scan = 4000000000 }))))
seed("get_ssl_app_control", "rules-fail", replies(
  reply(pid_list(3, 3, { 1, 2, 3 })), reply(rules({ out_bypass = 1, ports = { 22 } })),
  u8(1) .. i8(-1)))
seed("get_ssl_app_control", "list-fails", replies(u8(3) .. i8(-1) .. blob("nope")))

-- get_conn_metrics: the probe's answer and the second call's
local function conn_entry(t)
  return record(64, {
    { 0, u32(t.pid or 1201) }, { 4, u16(t.port or 443) }, { 6, u16(t.tls or 0x0304) },
    { 8, u16(t.cipher or 0x1301) }, { 10, u16(t.flags or 1) }, { 12, t.alpn or "h2" },
    { 28, t.lib or "simtls" }, { 44, t.ver or "3.1.4" }, { 60, u32(t.count or 12) },
  })
end
local function conn(t)
  local flags = (t.status and 1 or 0) + (t.record and 4 or 0) + (t.count and 8 or 0) +
                (t.reply and 16 or 0) + (t.wide and 32 or 0)
  local n = t.wide and u32 or u16
  local s = common(flags, t.status)
  if t.record then s = s .. blob(t.record) end
  if t.count then s = s .. n(t.count) end
  if t.reply then s = s .. n(t.reply) end
  return s
end
local two_conns = record(12, { { 0, u16(1) }, { 4, u32(2) } }) .. conn_entry({}) ..
  conn_entry({ pid = 1377, alpn = rep("a", 16), lib = "", ver = rep("v", 16) })
seed("get_conn_metrics", "two", cat(u8(2), conn({ count = 2 }),
  conn({ record = two_conns, reply = #two_conns })))
seed("get_conn_metrics", "reply-left-over", cat(u8(2), conn({ count = 4 }),
  conn({ record = two_conns, reply = 12 + 64 * 3 + 10 })))
seed("get_conn_metrics", "reply-past-buffer", cat(u8(2), conn({ count = 1 }),
  conn({ record = two_conns, reply = 4294967295, wide = true })))
seed("get_conn_metrics", "reply-short", cat(u8(2), conn({ count = 3 }), conn({ reply = 11 })))
seed("get_conn_metrics", "huge-count", cat(u8(2), conn({ count = 4294967295, wide = true }),
  conn({})))
seed("get_conn_metrics", "probe-fails", cat(u8(1), conn({ status = -1 })))

-- get_ssl_request
local function ssl_request(t)
  local flags = (t.status and 1 or 0) + (t.err and 2 or 0) + (t.record and 4 or 0) +
                (t.data and 8 or 0) + (t.data_null and 16 or 0) + (t.data_length and 32 or 0)
  local s = common(flags, t.status, t.err)
  if t.record then s = s .. blob(t.record) end
  if t.data then s = s .. blob(t.data) end
  if t.data_length then s = s .. u32(t.data_length) end
  return u8(1) .. s
end
local key = ""
for i = 1, 72 do key = key .. char(i) end
local request = record(96, { { 0, u32(48) }, { 4, u32(7) }, { 8, key }, { 80, u32(1) },
  { 84, u8(3) }, { 85, u8(3) }, { 88, u32(16) } })
seed("get_ssl_request", "rsa", cat(ssl_request({ record = request, data = rep("\5", 256) }),
  no_error_answers))
seed("get_ssl_request", "no-data", cat(ssl_request({ record = record(96, { { 80, u32(9) } }) }),
  no_error_answers))
seed("get_ssl_request", "null-data", cat(ssl_request({ record = request, data_null = true,
  data_length = 4096 }), no_error_answers))
seed("get_ssl_request", "shorter-length", cat(ssl_request({ record = request,
  data = rep("\6", 64), data_length = 10 }), no_error_answers))
seed("get_ssl_request", "failure", cat(ssl_request({ status = -1, err = "none pending" }),
  error_answers("none pending")))

-- ifconfig
local function interface(id, mac, len, name)
  return record(148, { { 0, u32(id) }, { 4, mac }, { 12, u32(len) }, { 16, name } })
end
local function ifc(t)
  local flags = (t.status and 1 or 0) + (t.err and 2 or 0) + (t.record and 4 or 0) +
                (t.count and 8 or 0)
  local s = common(flags, t.status, t.err)
  if t.record then s = s .. blob(t.record) end
  if t.count then s = s .. u16(t.count) end
  return u8(1) .. s
end
local ifaces = u16(2) .. u16(0) .. interface(2, hex("525400abcdef"), 6, "eth0") ..
  interface(3, hex("0011223344556677"), 20, rep("n", 132))
seed("ifconfig", "two", cat(ifc({ record = ifaces }), no_error_answers))
seed("ifconfig", "count-past-capacity", cat(ifc({ record = ifaces, count = 65535 }),
  no_error_answers))
seed("ifconfig", "failure", cat(ifc({ status = -1, err = "no driver" }), error_answers("")))
seed("ifconfig", "own-error-text", cat(ifc({ status = -1 }), own_error_answers(rep("o", 200))))

-- list_config
local function config_entry(seq, name)
  return record(44, { { 0, u32(seq) }, { 4, u32(1200) }, { 8, u32(1700000000) },
    { 16, u32(148) }, { 20, u32(12) }, { 24, name } })
end
local function lcfg(t)
  local flags = (t.status and 1 or 0) + (t.err and 2 or 0) + (t.record and 4 or 0) +
                (t.count and 8 or 0)
  local s = common(flags, t.status, t.err)
  if t.record then s = s .. blob(t.record) end
  if t.count then s = s .. u32(t.count) end
  return u8(1) .. s
end
local configs = config_entry(1, "base.cfg") .. config_entry(2, rep("z", 20))
seed("list_config", "two", cat(lcfg({ record = configs }), no_error_answers))
seed("list_config", "count-past-capacity", cat(lcfg({ record = configs, count = 4294967295 }),
  no_error_answers))
seed("list_config", "failure", cat(lcfg({ status = -22, err = "busy" }), error_answers("busy")))

-- get_log: the entry, the data blocks, the data part, the overrides
local function log_answer(t)
  local flags = (t.status and 1 or 0) + (t.err and 2 or 0) + (t.record and 4 or 0) +
                (t.blocks and 8 or 0) + (t.data and 16 or 0) + (t.pid and 32 or 0)
  local s = common(flags, t.status, t.err)
  if t.record then s = s .. blob(t.record) end
  if t.blocks then
    local given, nulls, lengths, body = 0, 0, 0, ""
    for i = 1, 5 do
      local b = t.blocks[i]
      if b then
        if b.bytes then given = given + 2 ^ (i - 1) end
        if b.null then nulls = nulls + 2 ^ (i - 1) end
        if b.length then lengths = lengths + 2 ^ (i - 1) end
        if b.bytes then body = body .. blob(b.bytes) end
        if b.length then body = body .. u16(b.length) end
      end
    end
    s = s .. u8(given) .. u8(nulls) .. u8(lengths) .. body
  end
  if t.data then
    local d = t.data
    s = s .. u8((d.bytes and 1 or 0) + (d.null and 2 or 0) + (d.length and 4 or 0))
    if d.bytes then s = s .. blob(d.bytes) end
    if d.length then s = s .. u32(d.length) end
  end
  if t.pid then s = s .. u32(t.pid) .. u16(t.flags or 0x0400) .. u32(t.value or 7) end
  return u8(1) .. s
end
seed("get_log", "ssh", cat(log_answer({ record = ssh,
  blocks = { { bytes = hex("d431001600000001000000005002faf000000000") }, nil,
             { bytes = "/usr/sbin/sshd" } },
  data = { bytes = "rule=1007 dir=in" } }), no_error_answers))
seed("get_log", "null-blocks", cat(log_answer({ record = ssh,
  blocks = { { bytes = "abc", null = true }, { length = 65535 }, { bytes = "", length = 0 },
             { bytes = "block4", length = 3 }, { bytes = rep("5", 300) } },
  data = { null = true, length = 4294967295 }, pid = 4294967295 }), no_error_answers))
seed("get_log", "data-shorter", cat(log_answer({ record = ssh,
  data = { bytes = "0123456789", length = 4 } }), no_error_answers))
seed("get_log", "failure", cat(log_answer({ status = -1, err = "revoked" }),
  error_answers("revoked")))
seed("get_log", "failure-with-record", cat(log_answer({ status = 1, record = ssh,
  blocks = { { bytes = "x" } } }), no_error_answers))

-- version
local function ver(t)
  local flags = (t.status and 1 or 0) + (t.err and 2 or 0) + (t.record and 4 or 0) +
                (t.revision and 8 or 0) + (t.revision_null and 16 or 0)
  local s = common(flags, t.status, t.err)
  if t.record then s = s .. blob(t.record) end
  if t.revision then s = s .. blob(t.revision) end
  return u8(1) .. s
end
seed("version", "plain", cat(ver({ record = "6.2.0.1045", revision = "sim-r4471" }),
  no_error_answers))
seed("version", "unterminated", cat(ver({ record = rep("9", 112), revision = rep("r", 280) }),
  no_error_answers))
seed("version", "null-revision", cat(ver({ revision_null = true }), no_error_answers))
seed("version", "failure", cat(ver({ status = -1, err = "closed" }),
  u8(1) .. u8(3) .. blob("ignored")))

-- get_trace
local function trace(t)
  local flags = (t.status and 1 or 0) + (t.err and 2 or 0) + (t.record and 4 or 0) +
                (t.text and 8 or 0)
  local s = common(flags, t.status, t.err)
  if t.record then s = s .. blob(t.record) end
  if t.text then s = s .. blob(t.text) end
  return u8(1) .. s
end
seed("get_trace", "text", cat(trace({ text = "level=3 module=filter" }), no_error_answers))
seed("get_trace", "no-zero-byte", cat(trace({ record = rep("t", 1024) }), no_error_answers))
seed("get_trace", "failure", cat(trace({ status = -1, err = "no trace" }),
  error_answers(rep("e", 99))))

-- wrs_getpage: name, type, then the answers
local function page(t)
  local flags = (t.status and 1 or 0) + (t.err and 2 or 0) + (t.text and 4 or 0)
  local s = common(flags, t.status, t.err)
  if t.text then s = s .. blob(t.text) end
  return u8(1) .. s
end
seed("wrs_getpage", "block", cat(str("block"), num(0),
  page({ text = "<html><body>This page is blocked.</body></html>\0" }), no_error_answers))
seed("wrs_getpage", "no-zero-byte", cat(str("warning"), num(1), page({ text = rep("p", 2100) }),
  no_error_answers))
seed("wrs_getpage", "failure", cat(str("none"), num(300), page({ status = -1, err = "no page" }),
  error_answers("no such page")))
seed("wrs_getpage", "odd-arguments", cat(other(V.u32, u32(7)), other(V.numstr, u8(12)),
  page({}), no_error_answers))

-- get_scan_metrics: options, port, then the answer
local function scan(t)
  local flags = (t.status and 1 or 0) + (t.err and 2 or 0) + (t.record and 4 or 0) +
                (t.flags and 8 or 0) + (t.values and 16 or 0) + (t.entries and 32 or 0)
  local s = common(flags, t.status, t.err)
  if t.record then s = s .. blob(t.record) end
  if t.flags then s = s .. u32(t.flags) end
  if t.values then s = s .. u32(t.values) end
  if t.entries then s = s .. u32(t.entries) end
  return u8(1) .. s
end
local values = ""
for i = 1, 10 do values = values .. u64(i * 1000) end
local query = record(192, { { 0, u32(1) }, { 4, u32(1) }, { 8, u16(443) }, { 12, u32(10) },
  { 20, u32(1) }, { 64, u16(443) }, { 68, u32(5) }, { 72, values } })
seed("get_scan_metrics", "in-443", cat(u8(0), u8(1), u8(0), num(443), scan({ record = query })))
seed("get_scan_metrics", "counts-past-record", cat(u8(0), u8(1), u8(1), num(22),
  scan({ record = query, values = 4294967295, entries = 7 })))
seed("get_scan_metrics", "both-directions", cat(u8(0), u8(2), u8(0), u8(1), num(80), scan({})))
seed("get_scan_metrics", "failure", cat(u8(0), u8(1), u8(0), num(443), scan({ status = -1 })))

-- get_metrics: the flag, the engine's counters and pools, then the answer
local function counters(list)
  local s = u8(#list)
  for _, c in ipairs(list) do s = s .. blob(c[1]) .. u64(c[2]) .. u8(c[3] and 1 or 0) end
  return s
end
local function pools(list)
  local s = u8(#list)
  for _, p in ipairs(list) do
    s = s .. blob(p[1]) .. u32(p[2]) .. u64(p[3]) .. u64(p[4]) .. u64(p[5]) .. u64(p[6]) ..
        u64(p[7])
  end
  return s
end
local function stats(t)
  local flags = (t.status and 1 or 0) + (t.nofill and 4 or 0) + (t.patch and 8 or 0)
  local s = common(flags, t.status)
  if t.patch then
    s = s .. u8(#t.patch)
    for _, p in ipairs(t.patch) do s = s .. u16(p[1]) .. blob(p[2]) end
  end
  return u8(1) .. s
end
local some_counters = counters({ { "tcp: packets", 1843220 }, { "tcp: drops", 112 },
  { "ip: bad header", 0, true }, { "a: b: c", 1 }, { "engine:uptime", 86400 },
  { rep("n", 300), 2 ^ 53 }, { "", 5 } })
local some_pools = pools({ { "packet buffers", 4, 2048, 4096, 8388608, 3870, 0 },
  { "log queue", 1, 0, 1, 1048576, 1, 0 }, { "ip6: reassembly", 0, 4096, 0, 0, 0, 0 },
  { "negative", 4294967295, 1, 2, 3, 4, 5 } })
seed("get_metrics", "counters-and-pools", cat(u8(1), some_counters, some_pools, stats({})))
seed("get_metrics", "details-off", cat(u8(2), some_counters, some_pools, stats({})))
seed("get_metrics", "stamp-changed", cat(u8(0), some_counters, some_pools,
  stats({ patch = { { 26, u16(0x1f) } } })))
seed("get_metrics", "no-fill", cat(u8(1), counters({}), pools({}),
  stats({ nofill = true, patch = { { 30, u16(0) }, { 70, rep("\255", 64) } } })))
seed("get_metrics", "failure", cat(u8(3), u8(V.string), blob("x"), counters({}), pools({}),
  stats({ status = -5 })))

-- blp_query_driver_status: the size query's answer, the block query's, kyi_get_error
local function blp(t)
  local flags = (t.status and 1 or 0) + (t.err and 2 or 0) + (t.length and 4 or 0) +
                (t.text and 8 or 0)
  local s = common(flags, t.status, t.err)
  if t.length then
    s = s .. u8(t.wide and 1 or 0) .. (t.wide and u64(t.length) or u16(t.length))
  end
  if t.text then s = s .. blob(t.text) end
  return s
end
seed("blp_query_driver_status", "status", cat(u8(2), blp({ length = 20 }),
  blp({ text = "driver loaded, ok\0" }), no_error_answers))
seed("blp_query_driver_status", "no-zero-byte", cat(u8(2), blp({ length = 8 }),
  blp({ text = rep("s", 700), length = 9000 }), no_error_answers))
seed("blp_query_driver_status", "size-fails", cat(u8(1), blp({ status = 0, err = "no driver" }),
  error_answers(rep("d", 256))))
seed("blp_query_driver_status", "block-fails", cat(u8(2), blp({ length = 16 }),
  blp({ status = 0, err = "gone" }), no_error_answers))
seed("blp_query_driver_status", "own-error-text", cat(u8(1), blp({ status = 0 }),
  own_error_answers(rep("b", 280))))
seed("blp_query_driver_status", "huge", cat(u8(1), blp({ length = 2 ^ 52, wide = true }),
  no_error_answers))
seed("blp_query_driver_status", "zero-length", cat(u8(2), blp({ length = 0 }), blp({}),
  no_error_answers))

-- ---- replay_session: a mode byte (1: "calls"), then a session file ----

local HEAD = '{"format":"kyi-session","version":1,"engine":"x","start":"t","secrets":"zeroed"}\n'
local function tohex(b) return (b:gsub(".", function(c) return ("%02x"):format(c:byte()) end)) end
local function session(lines)
  local t = {}
  for i, l in ipairs(lines) do t[i] = l:gsub("SEQ", tostring(i)) .. "\n" end
  return HEAD .. table.concat(t)
end
local log_rec = record(288, { { 82, u16(2) }, { 224, u16(3) } })
local answers = {
  '{"seq":SEQ,"call":"kyi_open","ret":1}',
  '{"seq":SEQ,"call":"tb_get_filter_var_defs","ptr":{"defs":[{"entry":"' .. tohex(record(24, { { 0, u32(7) } })) ..
    '","name":"' .. tohex("VAR_LOG_RATE") .. '"},{"entry":"' .. tohex(zeros(24)) .. '","name":null}]},"ret":"defs"}',
  '{"seq":SEQ,"call":"kyi_get_version","h":1,"out":{"record":"' .. tohex(record(112, { { 0, "6.2" } })) ..
    '"},"ptr":{"revision":"' .. tohex("r1") .. '"},"ret":0}',
  '{"seq":SEQ,"call":"kyi_get_log","h":1,"out":{"log_entry":"' .. tohex(log_rec) .. '","data_length":4},' ..
    '"ptr":{"data":"' .. tohex("data") .. '","block1":"' .. tohex("b1") .. '","block2":"' .. tohex("b22") ..
    '","block3":null,"block4":null,"block5":null},"ret":0}',
  '{"seq":SEQ,"call":"kyi_get_ssl_request","h":1,"out":{"request":"' .. tohex(zeros(96)) ..
    '","data_length":3},"ptr":{"data":"' .. tohex("enc") .. '"},"ret":0}',
  '{"seq":SEQ,"call":"kyi_list_config","h":1,"in":{"count":10},"out":{"entries":"' .. tohex(zeros(440)) ..
    '","count":2},"ret":0}',
  '{"seq":SEQ,"call":"kyi_get_stats","h":1,"args":{"size":6408},"in":{"block":"' .. tohex(zeros(6408)) ..
    '"},"out":{"block":"' .. tohex(zeros(6408)) .. '"},"ret":0}',
  '{"seq":SEQ,"call":"tb_iter_stats","args":{"flag":1},"in":{"block":"' .. tohex(zeros(6408)) ..
    '"},"cb":[["' .. tohex("packets") .. '",12],[null,0]]}',
  '{"seq":SEQ,"call":"tb_iter_memory_stats","in":{"block":"' .. tohex(zeros(6408)) ..
    '"},"cb":[[1,"' .. tohex("pool") .. '",64,[1,2,3,4]]]}',
  '{"seq":SEQ,"call":"BlpQueryDriverStatus","in":{"block":null,"length":0},"out":{"block":null,"length":20},"ret":1}',
  '{"seq":SEQ,"call":"kyi_get_error","h":1,"args":{"size":100},"out":{"buf":"' .. tohex(zeros(100)) ..
    '"},"ptr":{"text":"' .. tohex("own text") .. '"},"ret":"own"}',
  '{"seq":SEQ,"call":"kyi_default_get_error","args":{"size":100},"out":{"buf":"' .. tohex("why" .. zeros(97)) ..
    '"},"ret":0}',
  '{"seq":SEQ,"call":"kyi_close","h":1,"ret":0}',
}
seed("replay_session", "calls", u8(1) .. session(answers))
seed("replay_session", "strict", u8(0) .. session(answers))
seed("replay_session", "end", u8(1) .. session({ answers[1], '{"end":"size limit","max_bytes":9,"seq":SEQ}' }))
seed("replay_session", "truncated", u8(1) .. session(answers):sub(1, -30))
seed("replay_session", "null-text", u8(1) .. session({ answers[1],
  '{"seq":SEQ,"call":"kyi_get_error","h":1,"args":{"size":100},"out":{"buf":null},"ret":null}' }))
seed("replay_session", "escapes", u8(1) .. HEAD:gsub('"x"', '"\\u0041\\n\\"/"'))

-- ---- write ----

local dirs = {}
for _, s in ipairs(seeds) do
  local dir = out .. "/" .. s[1]
  if not dirs[dir] then
    assert(os.execute(("mkdir -p '%s'"):format(dir)))
    dirs[dir] = true
  end
  local f = assert(io.open(dir .. "/" .. s[2], "wb"))
  f:write(s[3])
  f:close()
end
print(("%d seeds in %s"):format(#seeds, out))
