-- Misuse sweep: every module function and every handle method, called with each wrong
-- kind of value in each argument position it reads (and in the elements and fields of
-- its list and table arguments), raises a Lua error or returns as the function says.
--
-- Each row of the sweep holds a valid call and the positions it reads. One position at
-- a time is spoiled with every kind of value; the outcome asserted is either the error
-- raised (and then nothing may have reached the engine) or the shape of the results.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

local HMT = debug.getregistry()["kyi_handle_t*"]

local function is_handle(v) return debug.getmetatable(v) == HMT end

---------------------------------------------------------------------------------------
-- The kinds of value. Each value is made afresh for every call; "no value" leaves the
-- position, and every position after it, out of the call.

local KINDS = {
  { name = "no value", type = "no value", none = true },
  { name = "nil", type = "nil", make = function() return nil end },
  { name = "true", type = "boolean", make = function() return true end },
  { name = "false", type = "boolean", make = function() return false end },
  { name = "number", type = "number", make = function() return 7 end },
  { name = "string", type = "string", make = function() return "x" end },
  { name = "table", type = "table", make = function() return {} end },
  { name = "function", type = "function", make = function() return function() end end },
  { name = "userdata", type = "userdata", make = function() return io.stdout end },
  { name = "thread", type = "thread", make = function() return coroutine.create(function() end) end },
  -- an open handle where something else is expected
  { name = "kyi handle", type = "userdata", make = function(h) return h end },
}

-- The handle position takes every kind but an open handle, and a closed handle.
local SELF_KINDS = {}
for _, k in ipairs(KINDS) do
  if k.name ~= "kyi handle" then SELF_KINDS[#SELF_KINDS + 1] = k end
end
SELF_KINDS[#SELF_KINDS + 1] = { name = "closed handle", type = "userdata", make = function()
  local c = kyi.open()
  c:close()
  return c
end }

---------------------------------------------------------------------------------------
-- Expected outcomes.

local OK = { ok = true }                      -- the row's own result shape
local function gives(shape) return { gives = shape } end
local function raises(msg) return { raise = msg } end        -- a plain error message
local function argerror(pos, reason) return { arg = pos, reason = reason } end

-- A rule maps a kind to its expected outcome: t[kind name], else t.text for the values
-- Lua takes as text (numbers and strings), else t.other. An entry may be a function of
-- the kind and the argument position.
local function cases(t)
  return function(k, pos)
    local e = t[k.name]
    if e == nil and (k.name == "number" or k.name == "string") then e = t.text end
    if e == nil then e = t.other end
    if type(e) == "function" then e = e(k, pos) end
    return e
  end
end

-- The Lua library's type error "<what> expected, got <type>", for the argument of the
-- position or for the given one.
local function expected(what, at)
  return function(k, pos) return argerror(at or pos, what .. " expected, got " .. k.type) end
end

local function prefixed(text)
  return function(k, pos) return argerror(pos, text .. k.type) end
end

local STR = cases { text = OK, other = expected "string" }
local NUM = cases { number = OK, other = expected "number" }
local TAB = cases { table = OK, other = expected "table" }
local ANY = cases { other = OK }
local SELF = cases { other = raises "kyi handle expected",
  ["closed handle"] = raises "kyi handle already closed" }

-- Result shapes: one check per result, and exactly as many results.
local function val(v) return function(x) return x == v end end
local function typ(t) return function(x) return type(x) == t end end
local function any() return true end
local function shape(...)
  local checks = table.pack(...)
  return function(r)
    if r.n ~= checks.n then return false end
    for i = 1, checks.n do
      if not checks[i](r[i]) then return false end
    end
    return true
  end
end

local NONE = shape()
local TRUE = shape(val(true))
local FALSE = shape(val(false))
local TABLE = shape(typ "table")
local HANDLE = shape(is_handle)
local function FAILS(msg) return shape(val(nil), val(msg)) end
local function REFUSES(msg) return shape(val(false), val(msg)) end
local function len(n) return function(x) return type(x) == "string" and #x == n end end

---------------------------------------------------------------------------------------
-- Valid arguments.

local K72 = ("k"):rep(72)
local LOG_RECORD = H.record(288, { { 32, H.u32(208) }, { 40, H.u32(224) } })
local HASH_EVENT = H.record(212, { { 62, H.u16(0x10) }, { 156, "\192\168\1\2" }, { 208, H.u32(42) } })
local CONFIG = H.tmpfile(H.zeros(48))

local tls12, tls13 = H.tls12_session, H.tls13_session
local function udso_entry()
  return { subtype = "udso", data = "10.0.0.1", action = 1, ruleId = 2, expiredUtcTime = 3,
    riskLevel = 4 }
end

local function exists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

-- path step: the key of the single pair of a table
local KEY = setmetatable({}, { __tostring = function() return "<key>" end })

local function udso_field(key)
  return cases { ["nil"] = OK, number = OK,
    other = prefixed(("entry 1 field '%s': number expected, got "):format(key)) }
end
local function tls13_secret(key)
  return cases { text = raises(key .. " incorrect secret size"), other = OK }
end
local INDEXED_NUMBER = prefixed "number expected at index 1, got "
local TAB_ABSENT_AS_NIL = cases { table = OK, other = expected "table",
  ["no value"] = function(k, pos) return argerror(pos, "table expected, got nil") end }
local NO_SINGLE_PORT = REFUSES "only single port is supported for now"
local NO_TCP_PORT = REFUSES "only tcp single port supported"

---------------------------------------------------------------------------------------
-- The sweep: module functions, then handle methods (their position 1 is the handle).
-- Row fields: the function's name, optional label, args (the valid call), ok (its result
-- shape), at (positions and their rules), setup (steering before the call).

local FUNCTIONS = {
  { "open", args = function() return "host1", 80 end, ok = HANDLE, at = { { { 1 }, ANY }, { { 2 }, ANY } } },
  { "open_guest", args = function() return "host1", 80 end, ok = HANDLE,
    at = { { { 1 }, ANY }, { { 2 }, ANY } } },
  { "open_null", args = function() return "host1", 80 end, ok = HANDLE,
    at = { { { 1 }, ANY }, { { 2 }, ANY } } },
  { "kernel", args = function() return "x" end,
    ok = shape(function(t)
      return type(t) == "table" and type(t.name) == "string" and type(t.release) == "string"
        and type(t.version) == "string" and type(t.machine) == "string"
    end),
    at = { { { 1 }, ANY } } },
  { "get_config_version", args = function() return CONFIG end,
    ok = shape(function(t) return type(t) == "table" and t.revision == 0 and t.build == 0 end),
    at = { { { 1 }, cases {
      -- a number or string is a path: relative to the working directory
      text = function(k, pos)
        if exists(tostring(k.make())) then return OK end
        return argerror(pos, "unable to open config file")
      end,
      other = argerror(1, "invalid config file path") } } } },
  { "parse_hashevent", args = function() return HASH_EVENT end,
    ok = shape(function(t) return type(t) == "table" and t.ip == "192.168.1.2" and t.pid == 42 end),
    at = { { { 1 }, cases { other = argerror(1, "invalid record value") } } } },
  { "blp_get_config", args = function() return "BLPEnabled" end,
    ok = shape(val(true), typ "number", val ""),
    at = { { { 1 }, cases { other = gives(shape(val(false), val(0), val "Invalid key")) } } } },
  { "blp_set_config", args = function() return "BLPAutoResetSecond", 30 end,
    ok = shape(val(true), val ""),
    at = { { { 1 }, cases { other = gives(REFUSES "Invalid key") } }, { { 2 }, ANY } } },
  { "blp_query_driver_status", args = function() return "x" end,
    ok = shape(typ "string", typ "string"), at = { { { 1 }, ANY } } },
  { "blp_reset_failure_count", args = function() return "x" end,
    ok = shape(val(true), val ""), at = { { { 1 }, ANY } } },
  { "blp_get_failure_count", args = function() return "x" end,
    ok = shape(val(true), typ "number", val ""), at = { { { 1 }, ANY } } },
  { "blp_add_failure_count", args = function() return "x" end,
    ok = shape(val(true), val ""), at = { { { 1 }, ANY } } },
  { "blp_set_enable", args = function() return true end,
    ok = shape(val(true), val ""), at = { { { 1 }, ANY } } },
}

local METHODS = {
  { "__gc", args = function(h) return h end, ok = NONE },
  { "close", args = function(h) return h end, ok = NONE },
  { "last_error", args = function(h) return h end, ok = shape(typ "string") },
  { "version", args = function(h) return h end,
    ok = shape(function(t) return type(t) == "table" and t.kyiversion == "12.6.0.6443" end) },
  { "clear_config", args = function(h) return h end, ok = TRUE },
  { "load_config", args = function(h) return h, "cfg" end, ok = TRUE,
    at = { { { 2 }, cases { text = OK, other = argerror(2, "invalid config") } } } },
  { "list_config", args = function(h) return h end, ok = shape(val(true), typ "table") },
  { "table_set", args = function(h) return h, "tbl", "key", 1 end, ok = TRUE,
    at = { { { 2 }, STR }, { { 3 }, STR }, { { 4 }, NUM } } },
  { "table_get", args = function(h) return h, "tbl", "key" end, ok = shape(typ "number"),
    at = { { { 2 }, STR }, { { 3 }, STR } } },
  { "var_set", args = function(h) return h, 1, 2 end, ok = TRUE,
    at = { { { 2 }, NUM }, { { 3 }, NUM } } },
  { "var_get", args = function(h) return h, 1 end, ok = shape(typ "number"), at = { { { 2 }, NUM } } },
  { "set_trace", args = function(h) return h, "all" end, ok = TRUE, at = { { { 2 }, STR } } },
  { "get_trace", args = function(h) return h end, ok = shape(typ "string") },
  { "vm_offline", args = function(h) return h end, ok = TRUE },
  { "driver_available", args = function(h) return h end, ok = TRUE },
  { "cluster_update", args = function(h) return h, 1, { ["00:11:22:33:44:55"] = "uuid" } end, ok = TRUE,
    at = {
      -- a count that is no number is 0: nothing is sent
      { { 2 }, cases { number = OK, other = gives(FALSE) } },
      { { 3 }, TAB },
      { { 3, KEY }, cases { text = OK, other = argerror(3, "cluster keys and values must be strings") } },
      { { 3, "00:11:22:33:44:55" }, cases { text = OK, ["nil"] = OK,
        other = argerror(3, "cluster keys and values must be strings") } },
    } },
  { "cluster_remove", args = function(h) return h, 1, { ["00:11:22:33:44:55"] = "uuid" } end, ok = TRUE,
    at = {
      { { 2 }, cases { number = OK, other = gives(FALSE) } },
      { { 3 }, TAB },
      { { 3, KEY }, cases { text = OK, other = argerror(3, "cluster keys and values must be strings") } },
      { { 3, "00:11:22:33:44:55" }, ANY },          -- values are not read
    } },
  { "agent_life_info", args = function(h) return h, 1 end, ok = TRUE, at = { { { 2 }, NUM } } },
  { "kyi_run_maintenance", args = function(h) return h end, ok = TRUE },
  { "set_vc_uuid", args = function(h) return h, "uuid" end, ok = TRUE, at = { { { 2 }, STR } } },
  { "set_tz", args = function(h) return h, 60 end, ok = TRUE, at = { { { 2 }, ANY } } },
  { "create_nsxt_filter", args = function(h) return h end, ok = TRUE },
  { "ifconfig", args = function(h) return h end, ok = TABLE },
  -- No interface carries an address, so the machine's filter configuration file (present
  -- or not) cannot change the mask.
  { "kyi_interface_bypass", args = function(h) return h end, ok = TRUE,
    setup = function() sim.set("kyi_ifconfig", { count = 0 }) end },
  { "set_app_isolation", args = function(h) return h, { 100 }, { "check_tcp_in" } end, ok = TRUE,
    at = { { { 2 }, TAB }, { { 3 }, TAB },
      { { 2, 1 }, cases { number = OK, other = INDEXED_NUMBER } },
      { { 3, 1 }, ANY } } },
  { "get_log", args = function(h) return h end,
    ok = shape(len(288), any, any, any, any, any, any, typ "boolean", typ "number", typ "number") },
  { "log_available", args = function(h) return h end, ok = TRUE },
  { "log_flush", args = function(h) return h end, ok = TRUE },
  { "log_revoke", args = function(h) return h end, ok = TRUE },
  { "logparse", args = function(h) return h, LOG_RECORD end, ok = shape(val(nil), typ "table", val(288)),
    at = { { { 2 }, cases { text = gives(shape(val "not enough data")), other = expected "string" } } } },
  { "event_get", args = function(h) return h, 2 end, ok = TABLE, at = { { { 2 }, ANY } } },
  { "wrs_rate", args = function(h) return h, 1, 2, 0, 0, "link", 0, false end, ok = TABLE,
    setup = function() sim.set("kyi_wrs_rate", { status = 0 }) end,
    at = { { { 2 }, NUM }, { { 3 }, NUM }, { { 4 }, NUM }, { { 5 }, NUM }, { { 6 }, STR },
      { { 7 }, ANY }, { { 8 }, ANY } } },
  { "wrs_getpage", args = function(h) return h, "block", 1 end, ok = shape(val "page"),
    setup = function() sim.set("kyi_wrs_getpage", { text = "page" }) end,
    at = { { { 2 }, STR }, { { 3 }, NUM } } },
  { "wrs_setpage", args = function(h) return h, "block", 1, "page" end, ok = shape(val(0)),
    at = { { { 2 }, STR }, { { 3 }, NUM }, { { 4 }, STR } } },
  { "get_wrs_telemetric", args = function(h) return h end, ok = TABLE },
  { "get_ssl_request", args = function(h) return h end, ok = TABLE },
  { "ssl_response", args = function(h) return h, { lookupKey = K72 }, "answer" end, ok = TRUE,
    setup = function() sim.set("kyi_ssl_response", { status = 0 }) end,
    at = {
      { { 2 }, cases { table = argerror(2, "string expected, got nil"),
        other = argerror(2, "ssl request expected") } },
      { { 2, "lookupKey" }, cases { text = argerror(2, "lookupKey is invalid size"), other = expected "string" } },
      { { 3 }, ANY },
    } },
  { "ssl_master_secret", label = "TLS 1.2", args = function(h) return h, { tls12() } end,
    ok = shape(val(true), val(nil), typ "table"),
    at = {
      { { 2 }, cases { table = gives(FAILS "no master secret"), other = expected "table" } },
      { { 2, 1 }, cases { table = argerror(-1, "number expected, got nil"), other = expected("table", -1) } },
      { { 2, 1, "major" }, cases { number = gives(FAILS "incorrect ssl version"), other = expected("number", -1) } },
      { { 2, 1, "minor" }, cases { number = gives(FAILS "incorrect ssl version"), other = expected("number", -1) } },
      { { 2, 1, "crandom" }, cases { text = raises "incorrect random size", other = expected("string", -1) } },
      { { 2, 1, "libName" }, cases { text = OK, ["nil"] = OK, other = expected("string", -1) } },
      { { 2, 1, "libVer" }, cases { text = OK, ["nil"] = OK, other = expected("string", -1) } },
      { { 2, 1, "secret" }, cases { table = raises "tls12SecretMk incorrect secret size",
        other = argerror(-1, "ssl master secret expected") } },
      { { 2, 1, "secret", "tls12SecretMk" }, cases { other = raises "tls12SecretMk incorrect secret size" } },
    } },
  { "ssl_master_secret", label = "TLS 1.3", args = function(h) return h, { tls13() } end,
    ok = shape(val(true), val(nil), typ "table"),
    at = {
      { { 2, 1, "secret" }, cases { table = OK, other = argerror(-1, "ssl master secret expected") } },
      { { 2, 1, "secret", "tls13SecretChts" }, tls13_secret "tls13SecretChts" },
      { { 2, 1, "secret", "tls13SecretXs" }, tls13_secret "tls13SecretXs" },
    } },
  { "set_ssl_app_control",
    args = function(h)
      return h, { { action = "add_scan", pid = 7, dstport = 443, flag_inbound = true, flag_allport = false } }
    end,
    ok = TRUE,
    at = {
      { { 2 }, TAB },
      { { 2, 1 }, cases { table = argerror(-1, "string expected, got nil"), other = expected("table", -1) } },
      { { 2, 1, "action" }, cases { text = gives(FAILS "invalid_action"), other = expected("string", -1) } },
      { { 2, 1, "pid" }, cases { number = OK, other = gives(FAILS "invalid_argument") } },
      { { 2, 1, "dstport" }, ANY },
      { { 2, 1, "flag_inbound" }, cases { ["true"] = OK, other = gives(FAILS "invalid_argument") } },
      { { 2, 1, "flag_allport" }, ANY },
    } },
  { "get_ssl_app_control", args = function(h) return h end, ok = shape(val(nil), typ "table", typ "number") },
  { "get_conn_metrics", args = function(h) return h end, ok = TABLE },
  { "get_metrics", args = function(h) return h, true end,
    ok = shape(function(t) return type(t) == "table" and type(t.stats) == "table" end),
    at = { { { 2 }, ANY } } },
  { "set_udso", label = "entries", args = function(h) return h, { "ipv4" }, { udso_entry() } end, ok = TRUE,
    at = {
      { { 2 }, cases { table = gives(FAILS "invalid_type"), other = expected "table" } },
      { { 2, 1 }, cases { other = gives(FAILS "invalid_type") } },
      { { 3 }, TAB },
      { { 3, 1 }, cases { table = argerror(3, "entry 1 field 'subtype': string expected, got nil"),
        other = prefixed "entry 1: table expected, got " } },
      { { 3, 1, "subtype" }, cases { text = gives(FAILS "invalid_subtype"),
        other = prefixed "entry 1 field 'subtype': string expected, got " } },
      { { 3, 1, "action" }, udso_field "action" },
      { { 3, 1, "ruleId" }, udso_field "ruleId" },
      { { 3, 1, "expiredUtcTime" }, udso_field "expiredUtcTime" },
      { { 3, 1, "riskLevel" }, udso_field "riskLevel" },
      { { 3, 1, "data" }, cases { text = OK, other = gives(FAILS "invalid_data") } },
    } },
  { "set_udso", label = "cleanup", args = function(h) return h, { "cleanup", "ipv6" }, {} end, ok = TRUE,
    at = { { { 3 }, ANY } } },                  -- the entries are not looked at
  { "get_udso", args = function(h) return h end, ok = shape(val(true), val "", typ "table") },
  { "set_file_hash", args = function(h) return h, H.u32(1) .. "list" end, ok = TRUE,
    -- anything but a string or number is no list: the clear record is sent
    at = { { { 2 }, cases { text = gives(FAILS "set_file_hash error - incorrect version"), other = OK } } } },
  { "set_scan_metrics", args = function(h) return h, { "zzz" }, { 443 }, {} end, ok = TRUE,
    at = {
      { { 2 }, TAB }, { { 2, 1 }, ANY },
      { { 3 }, cases { table = gives(NO_SINGLE_PORT), other = expected "table" } },
      { { 3, 1 }, cases { number = OK, other = INDEXED_NUMBER } },
      { { 4 }, TAB },
    } },
  { "get_scan_metrics", args = function(h) return h, { "single_port_tcp_in" }, 22 end,
    ok = shape(val(true), val "", val(1), typ "table"),
    at = {
      { { 2 }, cases { table = gives(NO_TCP_PORT), other = expected "table" } },
      { { 2, 1 }, cases { other = gives(NO_TCP_PORT) } },
      { { 3 }, NUM },
    } },
  { "set_scan_limit_ports", args = function(h) return h, { 1 }, { 2 }, { "clear" } end, ok = TRUE,
    at = {
      -- The record is allocated before the lists are read: a missing list reads as nil,
      -- never as the record's guard on the stack.
      { { 2 }, TAB_ABSENT_AS_NIL }, { { 3 }, TAB_ABSENT_AS_NIL }, { { 4 }, TAB_ABSENT_AS_NIL },
      { { 2, 1 }, cases { number = OK, other = INDEXED_NUMBER } },
      { { 3, 1 }, cases { number = OK, other = INDEXED_NUMBER } },
      { { 4, 1 }, ANY },
    } },
}

---------------------------------------------------------------------------------------
-- The runner.

local function show(v)
  if type(v) == "string" then return ("%q"):format(#v > 40 and v:sub(1, 40) .. "..." or v) end
  return tostring(v)
end

local function show_results(r)
  local t = {}
  for i = 1, r.n do t[i] = show(r[i]) end
  return "(" .. table.concat(t, ", ") .. ")"
end

local function path_text(path)
  local t = { "#" .. path[1] }
  for i = 2, #path do
    t[#t + 1] = type(path[i]) == "number" and ("[%d]"):format(path[i]) or ("." .. tostring(path[i]))
  end
  return table.concat(t)
end

-- Kinds a nested position can take: a missing element is a shorter list, not a wrong
-- element, and a missing field is nil; nil cannot be a key.
local function applies(path, kind)
  if #path == 1 then return true end
  if kind.none then return false end
  local last = path[#path]
  return kind.name ~= "nil" or (last ~= KEY and type(last) ~= "number")
end

local function spoil(args, path, kind, h)
  local p = path[1]
  if #path == 1 then
    if kind.none then
      args.n = p - 1
    else
      args[p] = kind.make(h)
      if args.n < p then args.n = p end
    end
    return
  end
  local t = args[p]
  for i = 2, #path - 1 do t = t[path[i]] end
  local last, v = path[#path], kind.make(h)
  if last == KEY then
    local k0, v0 = next(t)
    t[k0] = nil
    t[v] = v0
  else
    t[last] = v
  end
end

-- Calls the row's function with its valid arguments, the position at path spoiled with
-- kind (none for the valid call), and asserts the expected outcome.
local function run(row, path, kind, expect)
  sim.reset()
  local h = kyi.open()
  if row.setup then row.setup(h) end
  local args = table.pack(row.args(h))
  if kind then spoil(args, path, kind, h) end
  sim.clear_journal()
  local r = table.pack(pcall(row.fn, table.unpack(args, 1, args.n)))
  local calls = sim.journal()
  for i = 2, r.n do
    if is_handle(r[i]) then HMT.__gc(r[i]) end
  end
  HMT.__gc(h)

  local what = row.label .. (kind and (" " .. path_text(path) .. " = " .. kind.name) or " valid call")
  local ok, results = r[1], table.pack(table.unpack(r, 2, r.n))
  if expect.raise or expect.arg then
    assert(not ok, what .. ": expected an error, got " .. show_results(results))
    local err = r[2]
    assert(type(err) == "string", what .. ": error is not a string")
    if expect.arg then
      local pattern = ("bad argument #%s to '[^']*' %%(%s%%)$"):format(
        tostring(expect.arg):gsub("%p", "%%%0"), (expect.reason:gsub("%p", "%%%0")))
      assert(err:match(pattern), what .. ": unexpected error: " .. err)
    else
      assert(err == expect.raise or err:sub(-#expect.raise - 2) == ": " .. expect.raise,
        what .. ": unexpected error: " .. err)
    end
    assert(#calls == 0, what .. ": raised after calling the engine (" .. tostring(calls[1] and calls[1].call) .. ")")
  else
    assert(ok, what .. ": raised " .. tostring(r[2]))
    local want = expect.gives or row.ok
    assert(want(results), what .. ": unexpected results " .. show_results(results))
  end
end

local function sweep(rows, group, method)
  for _, row in ipairs(rows) do
    row.fn = group[row[1]]
    row.label = row[1] .. (row.label and (" (" .. row.label .. ")") or "")
    row.at = row.at or {}
    if method then
      table.insert(row.at, 1, { { 1 }, row[1] == "__gc" and cases { other = gives(NONE) } or SELF, SELF_KINDS })
    end
  end
  for _, row in ipairs(rows) do
    describe(row.label, function()
      before_each(H.fresh)

      it("valid call", function()
        assert.is_function(row.fn)
        run(row, nil, nil, OK)
      end)

      for _, pos in ipairs(row.at) do
        local path, rule, kinds = pos[1], pos[2], pos[3] or KINDS
        it(path_text(path) .. " of every kind", function()
          for _, kind in ipairs(kinds) do
            if applies(path, kind) then
              -- the argument number of a nested position is that of its argument
              run(row, path, kind, rule(kind, path[1]))
            end
          end
        end)
      end
    end)
  end
end

-- A field read may run the script's own code (an __index metamethod), and that code may
-- close the handle: the engine must never be handed the closed handle afterwards.
describe("a handle closed while the call reads its arguments", function()
  before_each(H.fresh)

  -- t behind a proxy whose first field read closes h
  local function closing(h, t)
    local closed = false
    return setmetatable({}, { __index = function(_, k)
      if not closed then
        closed = true
        h:close()
      end
      return t[k]
    end })
  end

  local closers = {
    { "ssl_response", function(h) return h:ssl_response(closing(h, { lookupKey = K72 }), "answer") end },
    { "ssl_master_secret", function(h) return h:ssl_master_secret({ closing(h, tls12()) }) end },
    { "ssl_master_secret, TLS 1.3 secrets", function(h)
      local e = tls13()
      e.secret = closing(h, e.secret)
      return h:ssl_master_secret({ e })
    end },
    { "set_ssl_app_control", function(h)
      return h:set_ssl_app_control({ closing(h, { action = "add_scan", pid = 7, flag_inbound = true }) })
    end },
    { "set_udso", function(h) return h:set_udso({ "ipv4" }, { udso_entry(), closing(h, udso_entry()) }) end },
  }
  for _, c in ipairs(closers) do
    it(c[1] .. " raises instead of calling the engine", function()
      local h = kyi.open()
      sim.clear_journal()
      local ok, err = pcall(c[2], h)
      assert.is_false(ok)
      assert.matches("kyi handle already closed$", err)
      assert.equal(0, sim.handles().bad_handle)
      for _, e in ipairs(sim.journal()) do
        assert.is_true(e.call == "kyi_close" or e.handle ~= -1, e.call .. " got the closed handle")
      end
    end)
  end
end)

-- An argument the call drops from its stack can be collected while the call runs, and
-- its finalizer may close the handle. The collector is made to run a whole cycle at
-- every step, so that the first allocation after the drop finalizes the argument.
describe("a handle closed by the finalizer of a dropped argument", function()
  before_each(H.fresh)

  -- Each call takes make, which makes the doomed argument; it is made right in the
  -- call's argument list, so that nothing else refers to it.
  local droppers = {
    { "cluster_update", function(h, make) return h:cluster_update(1, { a = "b" }, make()) end },
    { "cluster_remove", function(h, make) return h:cluster_remove(1, { a = "b" }, make()) end },
    -- keeps its arguments on the stack: the extra one lives until the call returns (and
    -- may be collected right after it, before pcall returns, as 5.1 does)
    { "set_scan_limit_ports", function(h, make, state)
      local ok = h:set_scan_limit_ports({ 1 }, { 2 }, {}, make())
      state.returned = true
      return ok
    end, kept = true },
    { "get_conn_metrics", function(h, make) return h:get_conn_metrics(make()) end },
    { "get_ssl_app_control", function(h, make) return h:get_ssl_app_control(make()) end },
    { "ssl_response", function(h, make) return h:ssl_response(make { lookupKey = K72 }, 12345) end },
    { "ssl_master_secret", function(h, make) return h:ssl_master_secret({ tls12() }, make()) end },
    { "set_ssl_app_control", function(h, make)
      return h:set_ssl_app_control({ { action = "add_scan", pid = 7, flag_inbound = true } }, make())
    end },
  }
  for _, c in ipairs(droppers) do
    it(c[1] .. " never hands the engine the closed handle", function()
      local h = kyi.open()
      sim.control("tls_rule", { pid = 5, out_flags = 1 })
      local state = {}
      local function make(fields)
        return H.finalized(fields, function()
          state.closed = true
          state.in_call = not state.returned
          h:__gc()
        end)
      end
      finally(H.gc_default)
      sim.clear_journal()
      collectgarbage()
      collectgarbage()
      H.gc_eager()
      collectgarbage()
      collectgarbage()
      local ok, err = pcall(c[2], h, make, state)
      local during = state.closed
      H.gc_default()
      if c.kept then
        assert.is_not_true(state.in_call)
        assert.is_true(ok, err)
      else
        if H.gc_collects_in_call then
          assert.is_true(during, "the argument was not collected during the call")
        end
        assert.is_true(ok or err:match("kyi handle already closed$") ~= nil, err)
      end
      assert.equal(0, sim.handles().bad_handle)
      for _, e in ipairs(sim.journal()) do
        assert.is_true(e.call == "kyi_close" or e.handle ~= -1, e.call .. " got the closed handle")
      end
    end)
  end
end)

-- Reading a long list of numbers makes a string of each: the collector runs while the
-- call reads, and may finalize an object that was garbage before the call. A finalizer
-- that closes the handle must not leave the call handing the engine the closed handle.
describe("a handle closed by a finalizer while a long list is read", function()
  before_each(H.fresh)

  local walkers = {
    { "set_app_isolation", function(h, nums) return h:set_app_isolation({ 1 }, nums) end },
    { "set_udso, end of list", function(h, nums)
      nums[#nums + 1] = "ipv4"
      return h:set_udso(nums, {})
    end },
    { "set_udso, cleanup", function(h, nums)
      nums[#nums + 1] = "ipv4"
      nums[#nums + 1] = "cleanup"
      return h:set_udso(nums)
    end },
    { "set_scan_metrics", function(h, nums) return h:set_scan_metrics(nums, { 1 }, {}) end },
    { "get_scan_metrics", function(h, nums)
      nums[#nums + 1] = "single_port_tcp_in"
      return h:get_scan_metrics(nums, 1)
    end },
    { "set_scan_limit_ports", function(h, nums) return h:set_scan_limit_ports({ 1 }, { 2 }, nums) end },
  }
  for _, c in ipairs(walkers) do
    it(c[1] .. " never hands the engine the closed handle", function()
      local h = kyi.open()
      local state = {}
      finally(H.gc_default)
      collectgarbage()
      collectgarbage()
      -- enough numbers for many steps of the collector while they are read; each step
      -- runs a whole cycle (a collector left to its own pace would need a list the size
      -- of the heap, which some versions' collectors take minutes over)
      local nums = {}
      for i = 1, 20000 do nums[i] = i end
      H.gc_eager()
      collectgarbage()
      H.finalized(nil, function()
        state.closed = true
        h:__gc()
      end)
      sim.clear_journal()
      local ok, err = pcall(c[2], h, nums)
      local during = state.closed
      H.gc_default()
      assert.is_true(during, "the finalizer did not run during the call")
      assert.is_true(ok or err:match("kyi handle already closed$") ~= nil, err)
      assert.equal(0, sim.handles().bad_handle)
      for _, e in ipairs(sim.journal()) do
        assert.is_true(e.call == "kyi_close" or e.handle ~= -1, e.call .. " got the closed handle")
      end
    end)
  end
end)

describe("misuse sweep", function()
  teardown(function() os.remove(CONFIG) end)

  it("covers every module function and every handle method", function()
    local rows = {}
    for _, row in ipairs(FUNCTIONS) do rows["kyi." .. row[1]] = true end
    for _, row in ipairs(METHODS) do rows["handle:" .. row[1]] = true end
    local missing = {}
    for name, v in pairs(kyi) do
      if type(v) == "function" and not rows["kyi." .. name] then missing[#missing + 1] = "kyi." .. name end
      rows["kyi." .. name] = nil
    end
    for name, v in pairs(HMT) do
      if type(v) == "function" and not rows["handle:" .. name] then missing[#missing + 1] = "handle:" .. name end
      rows["handle:" .. name] = nil
    end
    table.sort(missing)
    assert.same({}, missing)
    assert.same({}, rows)                       -- no row names something that is not there
  end)

  describe("module function", function() sweep(FUNCTIONS, kyi, false) end)
  describe("handle method", function() sweep(METHODS, HMT, true) end)
end)
