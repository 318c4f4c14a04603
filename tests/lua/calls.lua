-- One call of every module function and every handle method against the simulated
-- engine, each with the engine steered so that its result has fields to show, and a
-- few more calls with arguments that Lua versions read differently (fractions, numeric
-- strings, values of the wrong type). Shared by the cross-version check
-- (tests/cross_version.lua) and the integer results test (integers_test.lua).
--
-- Each entry: name (as kyi.NAME or h:NAME), and fn(h, sim), which calls it and returns
-- its results. M.each(f) runs every entry on a fresh engine and a new handle and calls
-- f(entry, ok, results, journal) with the results of pcall and the engine's journal.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

local M = {}

local HMT = debug.getregistry()["kyi_handle_t*"]

local K72 = ("k"):rep(72)
local LOG_RECORD = H.record(288, {
  { 32, H.u32(224 + 3 + 5 - 16) }, { 40, H.u32(224) }, { 44, H.u16(2) },
  { 80, H.u16(4) }, { 84, "note" }, { 108, H.u16(0x0400) }, { 152, "\192\168\0\1" },
})
local HASH_EVENT = H.record(212, { { 62, H.u16(0x10) }, { 156, "\192\168\1\2" }, { 208, H.u32(42) } })

local tls12, tls13 = H.tls12_session, H.tls13_session

local function module(name, fn) return { name = "kyi." .. name, fn = fn, module = name } end
-- unstable: fields of the call's journal entries that hold addresses
local function method(name, fn, unstable)
  return { name = "h:" .. name, fn = fn, method = name, unstable = unstable }
end

M.calls = {
  -- handles opened here are closed here, not whenever the collector gets to them
  module("open", function()
    local h = kyi.open("host1", 80.5)
    local v = h:version()
    h:close()
    return v
  end),
  module("open_guest", function() return kyi.open_guest("host1", "80"):close() end),
  module("open_null", function() return kyi.open_null():close() end),
  module("kernel", function() return kyi.kernel() end),
  module("get_config_version", function()
    local path = H.tmpfile(H.record(48, { { 0, H.u32(7) }, { 4, "rev-7" } }))
    local r = H.pack(kyi.get_config_version(path))
    os.remove(path)
    return H.unpack(r, 1, r.n)
  end),
  module("parse_hashevent", function() return kyi.parse_hashevent(HASH_EVENT) end),
  module("blp_get_config", function()
    sim.push("BlpGetDriverData", { value = 7 })
    return kyi.blp_get_config("BLPEnabled")
  end),
  module("blp_set_config", function() return kyi.blp_set_config("BLPAutoResetSecond", 30.9) end),
  module("blp_query_driver_status", function()
    sim.push("BlpQueryDriverStatus", { length = 8 })
    sim.push("BlpQueryDriverStatus", { text = "running" })
    return kyi.blp_query_driver_status()
  end),
  module("blp_reset_failure_count", function() return kyi.blp_reset_failure_count() end),
  module("blp_get_failure_count", function()
    sim.push("BlpGetDriverData", { value = 3 })
    return kyi.blp_get_failure_count()
  end),
  module("blp_add_failure_count", function() return kyi.blp_add_failure_count() end),
  module("blp_set_enable", function() return kyi.blp_set_enable(true) end),

  method("__gc", function(h) return h:__gc() end),
  method("close", function(h) return h:close() end),
  method("last_error", function(h) h:table_get("missing", "key"); return h:last_error() end),
  method("version", function(h) return h:version() end),
  method("clear_config", function(h) return h:clear_config() end),
  method("load_config", function(h) return h:load_config("cfg") end),
  method("list_config", function(h) return h:list_config() end),
  method("table_set", function(h) return h:table_set("tbl", "key", 4294967296.6) end),
  method("table_get", function(h) h:table_set("tbl", "key", 9); return h:table_get("tbl", "key") end),
  method("var_set", function(h) return h:var_set(2.5, 3.5) end),
  method("var_get", function(h) h:var_set(3, -1); return h:var_get("3") end),
  method("set_trace", function(h) return h:set_trace("all") end),
  method("get_trace", function(h) return h:get_trace() end),
  method("vm_offline", function(h) return h:vm_offline() end),
  method("driver_available", function(h) return h:driver_available() end),
  method("cluster_update", function(h) return h:cluster_update(1.9, { ["00:11:22:33:44:55"] = "uuid" }) end),
  method("cluster_remove", function(h) return h:cluster_remove("1", { ["00:11:22:33:44:55"] = "uuid" }) end),
  method("agent_life_info", function(h) return h:agent_life_info(2 ^ 40 + 0.5) end),
  method("kyi_run_maintenance", function(h) return h:kyi_run_maintenance() end),
  method("set_vc_uuid", function(h) return h:set_vc_uuid("uuid") end),
  method("set_tz", function(h) return h:set_tz(-90.5) end),
  method("create_nsxt_filter", function(h) return h:create_nsxt_filter() end),
  method("ifconfig", function(h)
    sim.control("config_interfaces", { { id = 2, mac = "\82\84\0\75\89\1", name = "eth0" } })
    return h:ifconfig()
  end),
  method("kyi_interface_bypass", function(h) return h:kyi_interface_bypass() end),
  method("set_app_isolation", function(h) return h:set_app_isolation({ 100.7, "200", -1 }, { "check_tcp_in" }) end),
  method("get_log", function(h)
    sim.set("kyi_get_log", { record = LOG_RECORD, blocks = { "abc", false, "12345" }, data = "data part" })
    local r = H.pack(h:get_log())
    r[1] = #r[1]                                   -- the record holds pointers
    return H.unpack(r, 1, r.n)
  end),
  method("log_available", function(h) return h:log_available() end),
  method("log_flush", function(h) return h:log_flush() end),
  method("log_revoke", function(h) return h:log_revoke() end),
  method("logparse", function(h) return h:logparse(LOG_RECORD) end),
  method("event_get", function(h) return h:event_get(1.5) end),
  method("wrs_rate", function(h)
    sim.set("kyi_wrs_rate", { status = 0 })
    return h:wrs_rate(1.5, 2.5, 3, "1", "link", 0, false)
  end),
  method("wrs_getpage", function(h)
    sim.set("kyi_wrs_getpage", { text = "page" })
    return h:wrs_getpage("block", 1.9)
  end),
  method("wrs_setpage", function(h) return h:wrs_setpage("block", 1, "page") end),
  method("get_wrs_telemetric", function(h) return h:get_wrs_telemetric() end),
  method("get_ssl_request", function(h) return h:get_ssl_request() end),
  method("ssl_response", function(h)
    sim.set("kyi_ssl_response", { status = 0 })
    return h:ssl_response({ lookupKey = K72 }, "answer")
  end),
  method("ssl_master_secret", function(h) return h:ssl_master_secret({ tls12(), tls13() }) end),
  method("set_ssl_app_control", function(h)
    return h:set_ssl_app_control({ { action = "add_scan", pid = 7.9, flag_inbound = true } })
  end),
  method("get_ssl_app_control", function(h)
    sim.control("tls_rule", { pid = 5, out_flags = 1 })
    return h:get_ssl_app_control()
  end),
  method("get_conn_metrics", function(h) return h:get_conn_metrics() end),
  method("get_metrics", function(h) return h:get_metrics(true) end, { "header" }),
  method("set_udso", function(h)
    return h:set_udso({ "ipv4" }, { { subtype = "udso", data = "10.0.0.1", action = 1.5, ruleId = "2",
      expiredUtcTime = 3, riskLevel = 4 } })
  end),
  method("get_udso", function(h) return h:get_udso() end),
  method("set_file_hash", function(h) return h:set_file_hash(H.u32(1) .. "list") end),
  method("set_scan_metrics", function(h) return h:set_scan_metrics({ "zzz" }, { 443.9, "80" }, {}) end),
  method("get_scan_metrics", function(h) return h:get_scan_metrics({ "single_port_tcp_in" }, 22.5) end),
  method("set_scan_limit_ports", function(h) return h:set_scan_limit_ports({ 1 }, { 2.5 }, { "clear" }) end),

  -- arguments of the wrong type and numbers that are not numbers: the same error texts
  -- (no tail calls: LuaJIT's drop the caller, and with it the name and position that
  -- the message gives)
  method("var_set", function(h) return (h:var_set(io.stdout, 1)) end),
  method("var_set", function(h) return (h:var_set("inf", 1)) end),
  method("var_set", function(h) return (h:var_set("12\0x", 1)) end),   -- a number, then a zero byte
  method("table_get", function(h) return (h:table_get(io.stdout, "key")) end),
  method("set_tz", function(h) return (h.set_tz(h, 0 / 0)) end),
  method("agent_life_info", function(h) return (h:agent_life_info({})) end),
  method("set_udso", function(h) return (h:set_udso(io.stdout)) end),
  method("ssl_master_secret", function(h) return (h:ssl_master_secret({ { major = "x" } })) end),
  method("wrs_rate", function(h) return (h:wrs_rate(1, 2, 3, 4, io.stdout)) end),
}

-- Names of module functions and handle methods that no entry calls.
function M.missing()
  local seen = {}
  for _, c in ipairs(M.calls) do seen[c.name] = true end
  local missing = {}
  for name, v in pairs(kyi) do
    if type(v) == "function" and not seen["kyi." .. name] then missing[#missing + 1] = "kyi." .. name end
  end
  for name, v in pairs(HMT) do
    if type(v) == "function" and not seen["h:" .. name] then missing[#missing + 1] = "h:" .. name end
  end
  table.sort(missing)
  return missing
end

function M.each(f)
  for _, c in ipairs(M.calls) do
    sim.reset()
    local h = kyi.open()
    sim.clear_journal()
    local r = H.pack(pcall(c.fn, h, sim))
    f(c, r[1], H.pack(H.unpack(r, 2, r.n)), sim.journal())
    HMT.__gc(h)
  end
end

return M
