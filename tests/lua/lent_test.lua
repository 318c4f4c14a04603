-- Memory the engine lends (texts, data parts and arrays it hands back by pointer, and the
-- arguments of its callbacks) is copied before any Lua code can run: a finalizer that
-- makes engine calls in the middle of a call, with the engine told to release and poison
-- what it lent at its very next call, changes none of the call's results.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

local HMT = debug.getregistry()["kyi_handle_t*"]

-- The engine calls that lend memory or call back, from the session table every engine
-- call is described by: rows whose result is a text or the definition array, whose
-- record holds engine pointers (version, log entry), or that have a pointer or callback
-- argument.
local function lending_calls()
  local path = (os.getenv("KYI_SOURCE_DIR") or ".") .. "/record/session.h"
  local text = assert(H.read(path)):gsub("\\\n", " ")
  local found = {}
  for name, ret, flags, args in text:gmatch("X%(([%w_]+), (R_[%w_]+), ([%w_ |]+), (%b())%)") do
    if ret == "R_TEXT" or ret == "R_VAR_DEFS" or flags:find("F_VERSION") or flags:find("F_LOG")
        or args:find("[^%w_]PTR[^%w_]") or args:find("[^%w_]CALLBACK[^%w_]") then
      found[#found + 1] = name
    end
  end
  table.sort(found)
  return found
end

local REVISION = "rev-" .. string.rep("r", 300)   -- longer than any stack copy
local OWN_ERROR = "the engine's own error text"
local SSL_DATA = string.rep("\1\0", 400)
local POOL = "packet buffers: rx"

-- The path of kyi.so as require finds it (5.1 has no package.searchpath).
local function module_path()
  for template in package.cpath:gmatch("[^;]+") do
    local p = template:gsub("%?", "kyi")
    local f = io.open(p)
    if f then f:close() return p end
  end
end

-- Cases per lending call: steer what the engine lends, make the call (on handle h; the
-- finalizer is armed on the handle method named method, or on fn), check the results
-- against the bytes lent.
local CASES = {
  kyi_get_error = {
    setup = function() sim.set("kyi_get_error", { own = OWN_ERROR }) end,
    method = "last_error",
    call = function(h) return h:last_error() end,
    check = function(r) assert.equal(OWN_ERROR, r[1]) end,
  },
  kyi_default_get_error = {
    setup = function()
      sim.set("kyi_get_error", { own = OWN_ERROR })
      sim.push("BlpQueryDriverStatus", { status = 0 })
    end,
    fn = kyi.blp_query_driver_status,
    call = function() return kyi.blp_query_driver_status() end,
    check = function(r)
      assert.is_nil(r[1])
      assert.equal(OWN_ERROR, r[2])
    end,
  },
  kyi_get_version = {
    setup = function() sim.set("kyi_get_version", { revision = REVISION }) end,
    method = "version",
    call = function(h) return h:version() end,
    check = function(r)
      assert.equal(REVISION, r[1].revision)
      assert.equal("6.2.0.1045", r[1].version)
    end,
  },
  tb_get_filter_var_defs = {
    setup = function()
      local defs = {}
      for i = 1, 40 do defs[i] = { name = ("VAR_LENT_%02d_%s"):format(i, string.rep("v", 20)), value = i } end
      sim.var_defs(defs)
    end,
    fn = assert(package.loadlib(module_path(), "luaopen_kyi")),
    call = function(_, fn) return fn("kyi") end,
    check = function(r)
      assert.is_table(r[1])
      for i = 1, 40 do assert.equal(i, HMT[("VAR_LENT_%02d_%s"):format(i, string.rep("v", 20))]) end
    end,
    after = function()
      sim.reset()
      H.reload()
    end,
  },
  kyi_get_ssl_request = {
    setup = function()
      sim.control("tls_clear")
      sim.tls_request({ keyId = 9, data = SSL_DATA })
    end,
    method = "get_ssl_request",
    call = function(h) return h:get_ssl_request() end,
    check = function(r)
      assert.equal(SSL_DATA, r[1].data)
      assert.equal(9, r[1].keyId)
    end,
  },
}

local function metrics_case()
  local counters, pools = {}, {}
  for i = 1, 150 do counters[i] = { name = ("counter: %03d %s"):format(i, string.rep("c", 40)), value = i } end
  for i = 1, 20 do
    pools[i] = { name = POOL .. i, count = 1, bytes_per_buf = i, total_buffers = 1, total_bytes = 2,
                 buffers = 3, alloc_failures = i * 10 }
  end
  return {
    setup = function()
      sim.stats_counters(counters)
      sim.stats_pools(pools)
    end,
    method = "get_metrics",
    call = function(h) return h:get_metrics() end,
    check = function(r)
      local stats, mem = r[1].stats, r[1].memory_stats
      assert.is_table(stats, "got " .. tostring(r[1].error_code))
      for i = 1, 150 do
        assert.equal(i, stats[("counter__%03d %s"):format(i, string.rep("c", 40))])
      end
      for i = 1, 20 do
        assert.same({ total_buffers = 1, total_bytes = 2, buffers = 3, alloc_failures = i * 10,
                      bytes_per_buf = i }, mem[POOL .. i])
      end
    end,
  }
end
CASES.tb_iter_stats = metrics_case()
CASES.tb_iter_memory_stats = metrics_case()

-- get_log with small parts (copied on the stack) and with large ones (a heap copy).
local function log_case(blocks, data)
  return {
    setup = function()
      sim.control("log_clear")
      sim.log_push({ blocks = blocks, data = data, pid = 77 })
    end,
    method = "get_log",
    call = function(h) return h:get_log() end,
    check = function(r)
      assert.equal(10, r.n)
      assert.equal(288, #r[1])
      assert.equal(data, r[2])
      for i = 1, 5 do
        if blocks[i] == "" then assert.is_nil(r[2 + i]) else assert.equal(blocks[i], r[2 + i]) end
      end
      assert.equal(77, r[10])
    end,
  }
end
CASES.kyi_get_log = {
  log_case({ "first block", "second", "", "b4\0with zero", "fifth" }, "rule=1007 dir=in"),
  log_case({ "first block", string.rep("\2", 3000), "", "b4\0with zero", "fifth" }, string.rep("d", 700)),
}

-- Runs call with a finalizer at every collector check inside fn (the eager collector
-- runs a whole cycle at each check, and the finalizer leaves a new finalized object
-- behind each time it runs); each run makes engine calls on the handle other, so that
-- the engine releases and poisons what it lent to the call. Returns pcall's results and
-- the number of finalizer runs during the call.
local function with_finalizers(fn, other, call, ...)
  local state = { runs = 0, on = true }
  local function arm()
    H.finalized({}, function()
      if not state.on then return end
      state.runs = state.runs + 1
      other:version()
      other:log_available()
      arm()
    end)
  end
  finally(function()
    state.on = false
    debug.sethook()
    H.gc_default()
  end)
  H.gc_eager()
  local args = H.pack(...)
  debug.sethook(function()
    if debug.getinfo(2, "f").func ~= fn then return end
    debug.sethook()
    collectgarbage()
    arm()        -- garbage at once: the next collector check, inside fn, finalizes it
  end, "c")
  local r = H.pack(pcall(call, H.unpack(args, 1, args.n)))
  debug.sethook()
  state.on = false
  H.gc_default()
  return r, state.runs
end

describe("memory the engine lends", function()
  before_each(H.fresh)
  after_each(function() sim.control("release_lent", false) end)

  it("has a case for every engine call that lends memory or calls back", function()
    local calls = lending_calls()
    assert.is_true(#calls >= 8, "the session table was not read")
    local missing = {}
    for _, name in ipairs(calls) do
      if not CASES[name] then missing[#missing + 1] = name end
    end
    assert.same({}, missing)
  end)

  for _, name in ipairs(lending_calls()) do
    local cases = CASES[name] or {}
    for i, case in ipairs(cases[1] and cases or { cases }) do
      it(("is copied before Lua runs: %s (%d)"):format(name, i), function()
        if case.after then finally(case.after) end
        local h = assert(kyi.open())
        local other = assert(kyi.open())
        case.setup()
        sim.control("release_lent", true)
        -- a method as it stands now (loading the module again makes new closures)
        local fn = case.method and HMT[case.method] or case.fn
        local r, runs = with_finalizers(fn, other, case.call, h, fn)
        sim.control("release_lent", false)
        assert.is_true(r[1], tostring(r[2]))
        if H.gc_collects_in_call then assert.is_true(runs > 0, "no finalizer ran during the call") end
        local results = H.pack(H.unpack(r, 2, r.n))
        case.check(results)
        assert.equal(0, sim.handles().bad_handle)
        h:close()
        other:close()
      end)
    end
  end

end)

describe("the handle check", function()
  before_each(H.fresh)

  it("refuses a userdata of another kind given the handle metatable", function()
    local forged = {}
    -- 5.1 keeps a file as a bare FILE* userdata, of the handle's own size
    if _VERSION ~= "Lua 5.1" or rawget(_G, "jit") then forged[#forged + 1] = io.stdout end
    if rawget(_G, "newproxy") then forged[#forged + 1] = newproxy(false) end
    if #forged == 0 then return pending("no userdata of another size to be had") end
    for _, u in ipairs(forged) do
      local old = debug.getmetatable(u)
      finally(function() debug.setmetatable(u, old) end)
      debug.setmetatable(u, HMT)
      for _, name in ipairs({ "close", "version", "get_log", "get_metrics" }) do
        local ok, err = pcall(HMT[name], u)
        assert.is_false(ok)
        assert.matches("kyi handle expected$", err)
      end
      assert.has_no.errors(function() HMT.__gc(u) end)
      debug.setmetatable(u, old)
    end
    assert.same({}, sim.journal())
    assert.truthy(io.stdout:write(""))   -- its FILE* was left alone
  end)
end)
