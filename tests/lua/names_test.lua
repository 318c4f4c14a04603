-- The names a script sees: the module table and the handle metatable hold exactly the
-- module's external interface (plus the filter variable definitions of the engine).
--
-- Each check runs in a Lua process of its own: the handle metatable lives in the
-- registry of the Lua state, so in this process it still holds what earlier loads of
-- the module (with other variable definitions) put there.
local H = require "helper"

local MODULE = {
  "open", "open_guest", "open_null", "kernel", "get_config_version", "parse_hashevent",
  "blp_get_config", "blp_set_config", "blp_query_driver_status", "blp_reset_failure_count",
  "blp_get_failure_count", "blp_add_failure_count", "blp_set_enable",
}

local METHODS = {
  "__gc", "close", "last_error", "version",
  "load_config", "list_config", "clear_config",
  "table_set", "table_get", "var_set", "var_get", "set_trace", "get_trace",
  "set_tz", "set_vc_uuid", "create_nsxt_filter", "kyi_run_maintenance", "driver_available",
  "agent_life_info", "vm_offline", "cluster_update", "cluster_remove",
  "ifconfig", "kyi_interface_bypass", "set_app_isolation",
  "get_log", "log_available", "log_flush", "log_revoke", "logparse",
  "event_get", "wrs_rate", "wrs_getpage", "wrs_setpage", "get_wrs_telemetric",
  "get_ssl_request", "ssl_response", "ssl_master_secret", "set_ssl_app_control",
  "get_ssl_app_control", "get_conn_metrics", "get_metrics",
  "set_udso", "get_udso", "set_file_hash",
  "set_scan_metrics", "get_scan_metrics", "set_scan_limit_ports",
}

-- The default filter variable definitions of the simulated engine.
local DEFAULT_VARS = { VAR_TRACE_LEVEL = 1, VAR_LOG_RATE = 7, VAR_FRAGMENT_TIMEOUT = 12,
                       VAR_SYN_FLOOD_LIMIT = 33, VAR_INTERFACE_BYPASS = 120 }

-- Prints "module|meta <name> <type or number>" for every key, in a fresh process.
local PROBE = [[
local sim = require "kyisim"
if arg[1] == "none" then sim.var_defs({}) end
local kyi = require "kyi"
local function dump(where, t)
  for k, v in pairs(t) do
    print(where .. " " .. tostring(k) .. " " .. (type(v) == "number" and v or type(v)))
  end
end
dump("module", kyi)
local h = kyi.open_null()
local mt = debug.getmetatable(h)
assert(mt == debug.getregistry()["kyi_handle_t*"] and mt.__index == mt)
dump("meta", mt)
h:close()
]]

local function probe(vars)
  local script = H.tmpfile(PROBE)
  local p = assert(io.popen(H.lua_exe .. " " .. script .. " " .. vars .. " 2>&1"))
  local out = p:read("*a")
  local ok = p:close()
  os.remove(script)
  assert(ok, out)
  local seen = { module = {}, meta = {} }
  for where, name, what in out:gmatch("(%a+) (%S+) (%S+)\n") do
    seen[where][name] = tonumber(what) or what
  end
  return seen
end

local function functions(names)
  local t = {}
  for _, n in ipairs(names) do t[n] = "function" end
  return t
end

describe("external names", function()
  it("lists each name once", function()
    assert.equal(13, #MODULE)
    assert.equal(48, #METHODS)
    local all = {}
    for _, n in ipairs(MODULE) do all[#all + 1] = n end
    for _, n in ipairs(METHODS) do all[#all + 1] = n end
    local once = {}
    for _, n in ipairs(all) do
      assert.is_nil(once[n], n)
      once[n] = true
    end
  end)

  local cases = {
    { "none", {} },
    { "default", DEFAULT_VARS },
  }
  for _, c in ipairs(cases) do
    it("are exactly the module table and the handle methods with " .. c[1] .. " variables",
      function()
        local seen = probe(c[1])
        assert.same(functions(MODULE), seen.module)
        local meta = functions(METHODS)
        meta.__index = "table"
        for name, value in pairs(c[2]) do meta[name] = value end
        assert.same(meta, seen.meta)
      end)
  end
end)
