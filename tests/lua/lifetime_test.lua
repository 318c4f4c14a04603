-- The handle's lifetime: a closed handle never reaches the engine, whatever closes it
-- during a method (a finalizer run by one of the method's own allocations), and only a
-- handle userdata passes the handle check.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

local HMT = debug.getregistry()["kyi_handle_t*"]

local K72 = string.rep("k", 72)

local tls12 = H.tls12_session

-- One row per handle method: a call that reaches the engine when the handle stays open.
-- Texts are given as numbers wherever the method reads a text, so that converting them
-- allocates; silent = true for the methods that allocate nothing before they return,
-- where no finalizer can run during the call.
local ROWS = {
  { "__gc", function(h) return h:__gc() end, silent = true },
  { "close", function(h) return h:close() end, silent = true },
  { "last_error", function(h) return h:last_error() end },
  { "version", function(h) return h:version() end },
  { "clear_config", function(h) return h:clear_config() end, silent = true },
  { "load_config", function(h) return h:load_config(12345) end },
  { "list_config", function(h) return h:list_config() end },
  { "table_set", function(h) return h:table_set(1, 2, 3) end },
  { "table_get", function(h) return h:table_get(1, 2) end },
  { "var_set", function(h) return h:var_set(1, 2) end, silent = true },
  { "var_get", function(h) return h:var_get(1) end },
  { "set_trace", function(h) return h:set_trace(5) end },
  { "get_trace", function(h) return h:get_trace() end },
  { "vm_offline", function(h) return h:vm_offline() end, silent = true },
  { "driver_available", function(h) return h:driver_available() end, silent = true },
  { "cluster_update", function(h) return h:cluster_update(1, { [1] = 2 }) end },
  { "cluster_remove", function(h) return h:cluster_remove(1, { [1] = 2 }) end },
  { "agent_life_info", function(h) return h:agent_life_info(1) end, silent = true },
  { "kyi_run_maintenance", function(h) return h:kyi_run_maintenance() end, silent = true },
  { "set_vc_uuid", function(h) return h:set_vc_uuid(7) end },
  { "set_tz", function(h) return h:set_tz(60) end, silent = true },
  { "create_nsxt_filter", function(h) return h:create_nsxt_filter() end, silent = true },
  { "ifconfig", function(h) return h:ifconfig() end },
  { "kyi_interface_bypass", function(h) return h:kyi_interface_bypass() end, silent = true,
    setup = function() sim.set("kyi_ifconfig", { count = 0 }) end },
  { "set_app_isolation", function(h) return h:set_app_isolation({ 100 }, { 1 }) end },
  { "get_log", function(h) return h:get_log() end },
  { "log_available", function(h) return h:log_available() end, silent = true },
  { "log_flush", function(h) return h:log_flush() end, silent = true },
  { "log_revoke", function(h) return h:log_revoke() end, silent = true },
  { "logparse", function(h) return h:logparse(1) end, engine = false },
  { "event_get", function(h) return h:event_get(2) end },
  { "wrs_rate", function(h) return h:wrs_rate(1, 2, 0, 0, 5) end,
    setup = function() sim.set("kyi_wrs_rate", { status = 0 }) end },
  { "wrs_getpage", function(h) return h:wrs_getpage(1, 1) end },
  { "wrs_setpage", function(h) return h:wrs_setpage(1, 1, 2) end },
  { "get_wrs_telemetric", function(h) return h:get_wrs_telemetric() end },
  { "get_ssl_request", function(h) return h:get_ssl_request() end },
  { "ssl_response", function(h) return h:ssl_response({ lookupKey = K72 }, 12345) end,
    setup = function() sim.set("kyi_ssl_response", { status = 0 }) end },
  { "ssl_master_secret", function(h) return h:ssl_master_secret({ tls12() }) end },
  { "set_ssl_app_control", function(h)
    return h:set_ssl_app_control({ { action = "add_scan", pid = 7, flag_inbound = true } })
  end },
  { "get_ssl_app_control", function(h) return h:get_ssl_app_control() end,
    setup = function() sim.control("tls_rule", { pid = 5, out_flags = 1 }) end },
  { "get_conn_metrics", function(h) return h:get_conn_metrics() end },
  { "get_metrics", function(h) return h:get_metrics() end },
  { "set_udso", function(h)
    return h:set_udso({ "ipv4" }, { { subtype = "udso", data = 1234 } })
  end },
  { "get_udso", function(h) return h:get_udso() end },
  { "set_file_hash", function(h) return h:set_file_hash(H.u32(1) .. "list") end, silent = true },
  { "set_scan_metrics", function(h) return h:set_scan_metrics({ 1 }, { 443 }, {}) end },
  { "get_scan_metrics", function(h) return h:get_scan_metrics({ "single_port_tcp_in" }, 443) end },
  { "set_scan_limit_ports", function(h) return h:set_scan_limit_ports({ 1 }, { 2 }, { 3 }) end },
}

-- Runs call(h) with a call hook that, when fn is entered, drops the last reference to an
-- object whose finalizer closes h. The collector is eager (H.gc_eager: each check runs a
-- whole cycle), and the hook's own last check comes before the drop, so the first
-- collector check inside fn, at its first allocation, runs the cycle that finalizes the
-- object. Returns pcall's results and whether the finalizer ran during the call.
local function close_inside(fn, h, call)
  local state = {}
  local holder = { H.finalized({}, function()
    state.closed = true
    h:__gc()
  end) }
  finally(function()
    debug.sethook()
    H.gc_default()
  end)
  H.gc_eager()
  debug.sethook(function()
    if debug.getinfo(2, "f").func ~= fn then return end
    debug.sethook()
    collectgarbage()
    local last = {}             -- the hook's last collector check, the object still held
    holder[1] = nil
    return last
  end, "c")
  local r = H.pack(pcall(call, h))
  debug.sethook()
  local during = state.closed
  H.gc_default()
  return r, during
end

describe("a handle closed by a finalizer while a method runs", function()
  before_each(H.fresh)

  it("has a row for every handle method", function()
    local rows = {}
    for _, row in ipairs(ROWS) do rows[row[1]] = true end
    local missing = {}
    for name, v in pairs(HMT) do
      if type(v) == "function" and not rows[name] then missing[#missing + 1] = name end
      rows[name] = nil
    end
    table.sort(missing)
    assert.same({}, missing)
    assert.same({}, rows)
  end)

  for _, row in ipairs(ROWS) do
    it(row[1] .. " never hands the engine the closed handle", function()
      local h = assert(kyi.open())
      if row.setup then row.setup() end
      sim.clear_journal()
      local r, during = close_inside(HMT[row[1]], h, row[2])
      if not row.silent and H.gc_collects_in_call then
        assert.is_true(during, "the finalizer did not run during the call")
      end
      if not r[1] then assert.matches("kyi handle already closed$", r[2]) end
      assert.equal(0, sim.handles().bad_handle)
      local reached = false
      for _, e in ipairs(sim.journal()) do
        assert.is_true(e.call == "kyi_close" or e.handle ~= -1, e.call .. " got the closed handle")
        if e.handle ~= -1 then reached = true end
      end
      -- the row's call is a real one: unless the handle was closed first, it got through
      if row.engine ~= false and r[1] then assert.is_true(reached, "no engine call was made") end
    end)
  end
end)

describe("the handle check", function()
  before_each(H.fresh)

  it("refuses a light userdata that carries the handle metatable", function()
    if not debug.upvalueid then return pending("no light userdata to be had in Lua 5.1") end
    local lu = debug.upvalueid(function() return HMT end, 1)   -- a light userdata
    local old = debug.getmetatable(lu)
    finally(function() debug.setmetatable(lu, old) end)
    debug.setmetatable(lu, HMT)
    for _, name in ipairs({ "close", "version", "get_log", "logparse" }) do
      local ok, err = pcall(HMT[name], lu)
      assert.is_false(ok)
      assert.matches("kyi handle expected$", err)
    end
    assert.has_no.errors(function() HMT.__gc(lu) end)
    assert.same({}, sim.journal())
  end)
end)

describe("filter variable definitions", function()
  before_each(H.fresh)
  after_each(function()
    sim.reset()
    H.reload()
  end)

  it("never take the place of the collector's __gc", function()
    sim.var_defs({ { name = "__gc", value = 5 }, { name = "__index", value = 6 },
      { name = "VAR_A", value = 7 } })
    local m = H.reload()
    assert.is_function(HMT.__gc)
    assert.equal(HMT, HMT.__index)
    local h = m.open()
    assert.equal(7, h.VAR_A)
    local closed = sim.handles().closed
    h = nil                                   -- luacheck: ignore
    collectgarbage()
    collectgarbage()
    assert.equal(closed + 1, sim.handles().closed)
  end)

  it("stay readable however many engine calls come between two loads", function()
    local h = kyi.open()
    for _ = 1, 50 do
      h:get_metrics()
      h:ifconfig()
      H.reload()
    end
    assert.equal(1, HMT.VAR_TRACE_LEVEL)
    h:close()
  end)
end)
