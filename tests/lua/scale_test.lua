-- Scale: every function that takes a list works with a list of a million elements, in
-- time linear in the list's length, and so do the calls that read long lists from the
-- engine; a loop that opens and drops 100,000 handles closes each engine handle exactly
-- once and leaks nothing.
--
-- A module that let the Lua stack grow with a list would write past the stack long
-- before a million elements (the sanitizer build stops on the first such write); one
-- that walked a list in quadratic time would take a hundred times as long for ten times
-- the elements.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

local MILLION = 1000000
local TENTH = 100000

-- Ten times the elements may take at most this many times as long, plus a fixed slack
-- for the clock's granularity and the collector's noise. Generous: Lua's own string
-- table makes a million new strings cost up to twenty times what a hundred thousand do.
local FACTOR, SLACK = 40, 0.1

local function cpu_time(f)
  collectgarbage()
  collectgarbage()
  local t0 = os.clock()
  local r = table.pack(f())
  return os.clock() - t0, r
end

-- For n = 100,000 and 1,000,000: input = build(n), r = the results of call(input, n)
-- (timed), check(r, n, input). Then the times are compared.
local function linear(build, call, check)
  local times = {}
  for _, n in ipairs({ TENTH, MILLION }) do
    local input = build(n)
    local t, r = cpu_time(function() return call(input, n) end)
    check(r, n, input)
    times[n] = t
  end
  assert(times[MILLION] <= FACTOR * times[TENTH] + SLACK,
    ("not linear: %d elements took %.3f s, %d took %.3f s"):format(TENTH, times[TENTH],
      MILLION, times[MILLION]))
end

-- A list of n copies of fill, with last as its last element.
local function list_of(n, fill, last)
  local t = {}
  for i = 1, n do t[i] = fill end
  if last ~= nil then t[n] = last end
  return t
end

local function ports_of(n, step)
  local t = {}
  for i = 1, n do t[i] = (i * step) % 65536 end
  return t
end

-- Journaling off while f runs; always back on afterwards.
local function quietly(f)
  sim.fast(true)
  local r = table.pack(pcall(f))
  sim.fast(false)
  assert(r[1], r[2])
  return table.unpack(r, 2, r.n)
end

describe("a million elements", function()
  before_each(H.fresh)

  it("set_app_isolation reads every check of a long list", function()
    local h = kyi.open()
    linear(function(n) return list_of(n, "check_tcp_in", "check_udp_out") end,
      function(checks) return h:set_app_isolation({ 100, 200 }, checks) end,
      function(r)
        assert.same({ n = 1, true }, r)
        local e = sim.journal("kyi_set_application_isolation")
        e = e[#e]
        assert.equal("\1\3\9\2" .. H.u32(100) .. H.u32(200), e.record)
      end)
  end)

  it("set_app_isolation refuses a million process ids without reading them", function()
    local h = kyi.open()
    local pids = list_of(MILLION, "not a number")
    local r = table.pack(h:set_app_isolation(pids, "checks are not looked at"))
    assert.same({ n = 2, nil, "pid table size cannot be larger than 256" }, r)
    assert.equal(0, #sim.journal("kyi_set_application_isolation"))
  end)

  for _, c in ipairs({
    { "cluster_update", "kyi_cluster_update", 55 },
    { "cluster_remove", "kyi_cluster_remove", 37 },
  }) do
    local method, call, each = c[1], c[2], c[3]
    it(method .. " packs a million pairs", function()
      local h = kyi.open()
      sim.set(call, { result = 1 })
      -- Number keys are taken as text, each converted on a copy so that the walk of the
      -- table goes on undisturbed.
      linear(function(n) return list_of(n, "4211a7c2-0000-4000-8000-0000000000aa") end,
        function(t, n) return h[method](h, n, t) end,
        function(r, n)
          assert.same({ n = 1, true }, r)
          local j = sim.journal(call)
          local rec = j[#j].record
          assert.equal(4 + each * n, #rec)
          local seen = {}
          for _, k in ipairs({ 0, 1, math.floor(n / 2), n - 1 }) do   -- every entry holds a pair
            local off = 4 + each * k
            local key = tonumber(H.text(rec, off, 17))
            assert.is_truthy(key and key >= 1 and key <= n and not seen[key], "entry " .. k)
            seen[key] = true
            if each == 55 then
              assert.equal("4211a7c2-0000-4000-8000-0000000000aa", H.text(rec, off + 18, 36))
            end
          end
          sim.clear_journal()
        end)
    end)
  end

  it("set_udso reads a million options", function()
    local h = kyi.open()
    linear(function(n) return list_of(n, "x", "domain") end,
      function(options) return h:set_udso(options, {}) end,
      function(r)
        assert.same({ n = 1, true }, r)
        local j = sim.journal("kyi_set_udso")
        assert.same({ 0, 3 }, { j[#j].flags, j[#j].type })   -- end of a domain list
      end)
  end)

  it("set_udso hands over a million entries", function()
    local h = kyi.open()
    linear(function(n)
        local t = {}
        for i = 1, n do t[i] = { subtype = "udso", data = i } end     -- data in text form
        return t
      end,
      function(entries) return quietly(function() return h:set_udso({ "ipv4" }, entries) end) end,
      function(r, n)
        assert.same({ n = 1, true }, r)
        assert.equal(n, select(3, h:get_udso()).ipv4)
      end)
  end)

  it("ssl_master_secret packs a million sessions", function()
    local h = kyi.open()
    local entry = { major = 3, minor = 3, crandom = ("r"):rep(32),
      secret = { tls12SecretMk = ("m"):rep(48) } }
    sim.control("tls_session", { crandom = entry.crandom, code = 5, conncnt = 2 })
    linear(function(n) return list_of(n, entry) end,
      function(list) return quietly(function() return h:ssl_master_secret(list) end) end,
      function(r, n)
        assert.same({ 3, true }, { r.n, r[1] })
        assert.is_nil(r[2])
        local results = r[3]
        assert.equal(n, #results)
        assert.same({ code = 5, conncnt = 2 }, results[1])
        assert.same({ code = 5, conncnt = 2 }, results[n])
      end)
  end)

  it("set_ssl_app_control refuses a million entries without reading them", function()
    local h = kyi.open()
    local r = table.pack(h:set_ssl_app_control(list_of(MILLION, "not an entry")))
    assert.same({ n = 2, nil, "table size cannot be larger than 256" }, r)
    assert.equal(0, #sim.journal("kyi_set_ssl_app_ctrl"))
  end)

  it("set_scan_metrics reads every option and port before it refuses", function()
    local h = kyi.open()
    linear(function(n) return { list_of(n, "zzz"), ports_of(n, 1), ports_of(n, 3) } end,
      function(a) return h:set_scan_metrics(a[1], a[2], a[3]) end,
      function(r)
        assert.same({ n = 2, false, "only single port is supported for now" }, r)
        assert.equal(0, #sim.journal("kyi_set_scan_monitoring"))
      end)
    -- the last of a million ports is read too
    local ports = ports_of(MILLION, 1)
    ports[MILLION] = "port"
    assert.error_matches(function() h.set_scan_metrics(h, {}, {}, ports) end,
      "bad argument #4 to '[^']*' %(number expected at index 1000000, got string%)")
  end)

  it("get_scan_metrics reads a million options", function()
    local h = kyi.open()
    linear(function(n) return list_of(n, "zzz", "single_port_tcp_out") end,
      function(options) return h:get_scan_metrics(options, 22) end,
      function(r)
        assert.same({ 4, true, "" }, { r.n, r[1], r[2] })
        local j = sim.journal("kyi_get_scan_metrics")
        local rec = j[#j].record
        assert.same({ 2, 22 }, { H.rd_u32(rec, 4), H.rd_u16(rec, 8) })
      end)
  end)

  it("set_scan_limit_ports sets every port of two long lists", function()
    local h = kyi.open()
    linear(function(n) return { ports_of(n, 1), ports_of(n, 7), list_of(n, "zzz", "all") } end,
      function(a) return h:set_scan_limit_ports(a[1], a[2], a[3]) end,
      function(r)
        assert.same({ n = 1, true }, r)
        local j = sim.journal("kyi_set_scan_limit_ports")
        local rec = j[#j].record
        -- both lists cover every port 0 to 65535
        assert.equal(H.u32(1) .. H.u32(2) .. ("\255"):rep(16384), rec)
      end)
  end)
end)

describe("a million elements from the engine", function()
  before_each(H.fresh)

  local function pid_list(count, total, pids)
    return H.u32(1) .. H.u32(0) .. H.u32(count) .. H.u32(total) .. (pids or "")
  end
  local function pid_rules(status, out_flags, out_scan, ports)
    return H.record(40, { { 0, H.u32(1) }, { 4, H.u32(1) }, { 12, H.u8(status) },
      { 16, H.u8(out_flags) }, { 24, H.u32(out_scan) } }) .. (ports or "")
  end

  it("get_ssl_app_control reads the rules of a million processes", function()
    local h = kyi.open()
    linear(function(n)
        sim.push("kyi_get_ssl_app_ctrl", { record = pid_list(100, n) })   -- asks again
        sim.push("kyi_get_ssl_app_ctrl", { record = pid_list(n, n, H.u32(77):rep(n)) })
        sim.set("kyi_get_ssl_app_ctrl", { record = pid_rules(0, 1, 0) })  -- bypass all ports
      end,
      function() return quietly(function() return h:get_ssl_app_control() end) end,
      function(r, n)
        assert.same({ 3, nil, n }, { r.n, r[1], r[3] })
        local rules = r[2]
        assert.equal(n, #rules)
        assert.same({ pid = 77, outbound_bypass = { all = true } }, rules[n])
      end)
  end)

  it("get_ssl_app_control reads a million ports of one process", function()
    local h = kyi.open()
    local block = {}
    for p = 0, 65535 do block[p + 1] = H.u16(p) end
    block = table.concat(block)
    linear(function(n)
        local ports = block:rep(math.floor(n / 65536) + 1):sub(1, 2 * n)
        sim.push("kyi_get_ssl_app_ctrl", { record = pid_list(1, 1, H.u32(9)) })
        sim.push("kyi_get_ssl_app_ctrl", { record = pid_rules(2, 0, n) })      -- ask again
        sim.push("kyi_get_ssl_app_ctrl", { record = pid_rules(0, 0, n, ports) })
      end,
      function() return h:get_ssl_app_control() end,
      function(r, n)
        assert.same({ 3, nil, 1 }, { r.n, r[1], r[3] })
        local port = r[2][1].outbound_scan.port
        assert.equal(n, #port)
        assert.same({ 0, 65535, (n - 1) % 65536 }, { port[1], port[65536], port[n] })
        local j = sim.journal("kyi_get_ssl_app_ctrl")
        assert.equal(40 + 2 * n, j[#j].length)
        sim.clear_journal()
      end)
  end)

  it("get_conn_metrics reads a million connections", function()
    local h = kyi.open()
    local entry = H.record(64, { { 0, H.u32(9) }, { 4, H.u16(443) }, { 12, "h2" }, { 60, H.u32(3) } })
    linear(function(n)
        sim.push("kyi_get_conntrack_metrics", { count = n })
        sim.push("kyi_get_conntrack_metrics", { record = H.zeros(12) .. entry:rep(n),
          reply_length = 12 + 64 * n })
      end,
      function() return h:get_conn_metrics() end,
      function(r, n)
        assert.equal(1, r.n)
        local conns = r[1]
        assert.equal(n, #conns)
        assert.same({ 9, 443, "h2", 3 }, { conns[n].pid, conns[n].dst_port, conns[n].alpn, conns[n].count })
      end)
  end)
end)

describe("handles", function()
  before_each(H.fresh)

  it("opening and dropping 100,000 handles closes each one once and leaks nothing", function()
    collectgarbage()
    collectgarbage()
    local before = collectgarbage("count")
    -- handles of earlier tests that are still reachable stay open (LuaJIT may keep a
    -- dropped one reachable for longer): they are not this test's
    local earlier = sim.handles().live
    sim.set("kyi_open_guest", { status = -1, error = "no guest" })   -- every fourth open fails
    -- the loop in a function of its own: once it has returned, none of its stack slots
    -- (LuaJIT keeps those of a running function) holds a handle for the collections
    local function open_and_drop()
      for i = 1, TENTH do
        local k = i % 4
        if k == 0 then
          assert(kyi.open())                     -- dropped
        elseif k == 1 then
          kyi.open_null():close()                -- closed, then dropped
        elseif k == 2 then
          local h = kyi.open("posix")
          h:__gc()                               -- collected by hand, then by the collector
        else
          assert(kyi.open_guest("g", 1) == nil)
        end
      end
    end
    quietly(function()
      open_and_drop()
      collectgarbage()
      collectgarbage()
    end)
    local c = sim.handles()
    local opened = TENTH * 3 / 4
    assert.same({ opened = opened, closed = opened, live = earlier, bad_handle = 0 }, c)
    assert.is_true(collectgarbage("count") < before + 64, "Lua memory grew")
    kyi.open():close()
    assert.equal(1, #sim.journal("kyi_close"))     -- journaling is back on
  end)
end)
