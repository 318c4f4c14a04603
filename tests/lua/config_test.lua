-- Configuration and control: configurations, tables, variables, trace settings, control
-- commands, interfaces, the interface bypass and application isolation.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

local function open()
  return assert(kyi.open())
end

-- All results of a call, with their count.
local function results(f, ...)
  return table.pack(f(...))
end

describe("configuration", function()
  before_each(H.fresh)

  it("load_config hands the engine the string's bytes and length", function()
    local h = open()
    for _, c in ipairs({
      { "abc", "abc" },
      { "a\0b\0\0", "a\0b\0\0" },      -- zero bytes go whole
      { 12.5, "12.5" },                -- a number in its text form
    }) do
      sim.clear_journal()
      assert.is_true(h:load_config(c[1]))
      local e = H.only(sim, "kyi_load_config")
      assert.equal(#c[2], e.length)
      assert.equal(c[2], e.bytes)
    end
    h:close()
  end)

  it("load_config passes an empty string with length 0", function()
    local h = open()
    assert.same({ n = 2, nil, "configuration is empty" }, results(h.load_config, h, ""))
    assert.equal(0, H.only(sim, "kyi_load_config").length)
    h:close()
  end)

  it("load_config refuses anything but a string or number", function()
    local h = open()
    for _, bad in ipairs({ {}, true }) do
      assert.error_matches(function() h.load_config(h, bad) end,
        "bad argument #2 to '[^']*' %(invalid config%)")
    end
    assert.error_matches(function() h.load_config(h) end, "#2 to '[^']*' %(invalid config%)")
    assert.equal(0, #sim.journal("kyi_load_config"))
    h:close()
  end)

  it("lists what was loaded and clears it", function()
    local h = open()
    assert.is_true(h:load_config("packet 1\npayload 2\npacket 3\n"))
    assert.is_true(h:load_config("payload x"))
    local r = results(h.list_config, h)
    assert.equal(2, r.n)
    assert.is_true(r[1])
    local list = r[2]
    assert.equal(2, #list)
    local a, b = list[1], list[2]
    assert.same({ 1, 28, 2, 1 }, { a.sequence, a.length, a.packet_rules, a.payload_rules })
    assert.same({ 2, 9, 0, 1 }, { b.sequence, b.length, b.packet_rules, b.payload_rules })
    assert.equal(b.loadtime, a.cleartime)        -- the second replaced the first
    assert.equal(0, b.cleartime)
    assert.equal("config-1" .. H.zeros(12), a.name)
    assert.equal(10, H.only(sim, "kyi_list_config").capacity)
    assert.is_true(h:clear_config())
    assert.same({ n = 2, true, {} }, results(h.list_config, h))
    h:close()
  end)

  it("reports each field of an entry as the engine wrote it", function()
    local h = open()
    local name = "abcdefghijklmnopqrst"          -- 20 bytes, no zero byte
    local entry = H.u32(7) .. H.u32(0xFFFFFFFF) .. H.u32(3) .. H.u32(4) .. H.u32(5)
      .. H.u32(6) .. name
    sim.push("kyi_list_config", { record = entry .. H.record(44, { { 24, "ab" } }), count = 2 })
    local ok, list = h:list_config()
    assert.is_true(ok)
    assert.same({
      { sequence = 7, length = 4294967295, loadtime = 3, cleartime = 4, packet_rules = 5,
        payload_rules = 6, name = name },
      { sequence = 0, length = 0, loadtime = 0, cleartime = 0, packet_rules = 0,
        payload_rules = 0, name = "ab" .. H.zeros(18) },
    }, list)
    h:close()
  end)

  it("never reads past the ten entries of the list", function()
    local h = open()
    local record = {}
    for i = 1, 10 do record[i] = H.u32(i) .. H.zeros(40) end
    for _, count in ipairs({ 11, 50, 0xFFFFFFFF }) do
      sim.push("kyi_list_config", { record = table.concat(record), count = count })
      local ok, list = h:list_config()
      assert.is_true(ok)
      assert.equal(10, #list)
      assert.equal(10, list[10].sequence)
    end
    h:close()
  end)
end)

describe("tables, variables and trace settings", function()
  before_each(H.fresh)

  it("table_set sends a zeroed record with the cut name, key and value", function()
    local h = open()
    assert.is_true(h:table_set(string.rep("n", 300), string.rep("k", 40), -1))
    local e = H.only(sim, "kyi_set_table")
    assert.equal(H.record(300, { { 4, string.rep("n", 255) }, { 260, string.rep("k", 31) },
      { 292, H.u32(4294967295) } }), e.record)
    sim.clear_journal()
    assert.is_true(h:table_set("ab\0cd", 42, 7))  -- stops at a zero byte; a number key is text
    e = H.only(sim, "kyi_set_table")
    assert.equal(H.record(300, { { 4, "ab" }, { 260, "42" }, { 292, H.u32(7) } }), e.record)
    h:close()
  end)

  it("table_get reads back what table_set wrote", function()
    local h = open()
    assert.is_true(h:table_set("blocked", "10.0.0.1", 3000000000))
    assert.equal(3000000000, h:table_get("blocked", "10.0.0.1"))
    local e = H.only(sim, "kyi_get_table")
    assert.equal("blocked", H.text(e.record, 4, 256))
    assert.equal("10.0.0.1", H.text(e.record, 260, 32))
    assert.equal(0, h:table_get("blocked", "10.0.0.2"))    -- no such key: flag bit 0
    h:close()
  end)

  it("table_get returns 0 when bit 0 of the flags byte is set", function()
    local h = open()
    for _, c in ipairs({
      { 77, 0x01, 0 }, { 77, 0xFF, 0 }, { 77, 0xFE, 77 }, { 77, 0x100, 77 },
      { 0xFFFFFFFF, 0, 4294967295 },
    }) do
      sim.push("kyi_get_table", { value = c[1], flags = c[2] })
      assert.equal(c[3], h:table_get("t", "k"))
    end
    h:close()
  end)

  it("var_get reads back what var_set wrote", function()
    local h = open()
    assert.is_true(h:var_set(h.VAR_LOG_RATE, 5))
    assert.equal(5, h:var_get(h.VAR_LOG_RATE))
    assert.is_true(h:var_set(-1, -1))               -- both modulo 2^32
    local e = sim.journal("kyi_set_var")[2]
    assert.same({ 4294967295, 4294967295 }, { e.number, e.value })
    assert.equal(4294967295, h:var_get(4294967295))
    assert.same({ n = 2, nil, "unknown variable 999" }, results(h.var_get, h, 999))
    h:close()
  end)

  it("var_get returns the word at offset 4 only", function()
    local h = open()
    sim.push("kyi_get_var", { record = H.u32(1234) .. H.u32(0xFFFFFFFE) })
    assert.equal(4294967294, h:var_get(1))
    h:close()
  end)

  it("set_trace sends at most 1023 bytes and a zero byte", function()
    local h = open()
    assert.is_true(h:set_trace(string.rep("t", 2000)))
    local e = H.only(sim, "kyi_set_trace_config")
    assert.equal(string.rep("t", 1023) .. "\0", e.record)
    assert.is_true(h:set_trace("level=3\0hidden"))
    assert.equal("level=3", sim.journal("kyi_set_trace_config")[2].text)
    assert.equal("level=3", h:get_trace())
    h:close()
  end)

  it("get_trace stops at a zero byte or at the buffer's end", function()
    local h = open()
    for _, c in ipairs({
      { {}, "" },                                   -- the engine writes nothing
      { { record = "ab\0cd" }, "ab" },
      { { record = string.rep("x", 1024) }, string.rep("x", 1024) },
    }) do
      sim.push("kyi_get_trace_config", c[1])
      assert.equal(c[2], h:get_trace())
    end
    h:close()
  end)

  it("raises argument errors without calling the engine", function()
    local h = open()
    for _, c in ipairs({
      { "table_set", { "t", "k" }, 4 },
      { "table_set", { "t", {}, 1 }, 3 },
      { "table_set", { nil, "k", 1 }, 2 },
      { "table_get", { "t" }, 3 },
      { "var_set", { 1 }, 3 },
      { "var_set", { "x", 1 }, 2 },
      { "var_get", {}, 2 },
      { "set_trace", { {} }, 2 },
    }) do
      assert.error_matches(function() h[c[1]](h, table.unpack(c[2], 1, 3)) end,
        "bad argument #" .. c[3])
    end
    for _, call in ipairs({ "kyi_set_table", "kyi_get_table", "kyi_set_var", "kyi_get_var",
      "kyi_set_trace_config" }) do
      assert.equal(0, #sim.journal(call), call)
    end
    h:close()
  end)
end)

describe("result convention", function()
  before_each(H.fresh)

  it("returns nil and the error text when the engine call fails", function()
    local h = open()
    for _, c in ipairs({
      { "load_config", { "x" }, "kyi_load_config" },
      { "list_config", {}, "kyi_list_config" },
      { "clear_config", {}, "kyi_clear_config" },
      { "table_set", { "t", "k", 1 }, "kyi_set_table" },
      { "table_get", { "t", "k" }, "kyi_get_table" },
      { "var_set", { 1, 1 }, "kyi_set_var" },
      { "var_get", { 1 }, "kyi_get_var" },
      { "set_trace", { "x" }, "kyi_set_trace_config" },
      { "get_trace", {}, "kyi_get_trace_config" },
      { "set_tz", { 1 }, "kyi_set_tz" },
      { "set_vc_uuid", { "u" }, "kyi_set_vcuuid" },
      { "create_nsxt_filter", {}, "kyi_create_nsxt_filter" },
      { "kyi_run_maintenance", {}, "kyi_run_maintenance" },
      { "ifconfig", {}, "kyi_ifconfig" },
      { "set_app_isolation", { {}, {} }, "kyi_set_application_isolation" },
    }) do
      sim.push(c[3], { status = 3, error = c[1] .. " refused" })
      assert.same({ n = 2, nil, c[1] .. " refused" }, results(h[c[1]], h, table.unpack(c[2])))
    end
    h:close()
  end)

  it("every method checks the handle first", function()
    local h = open()
    local mt = debug.getmetatable(h)
    h:close()
    for _, m in ipairs({ "load_config", "list_config", "clear_config", "table_set",
      "table_get", "var_set", "var_get", "set_trace", "get_trace", "set_tz", "set_vc_uuid",
      "create_nsxt_filter", "kyi_run_maintenance", "driver_available", "agent_life_info",
      "vm_offline", "cluster_update", "cluster_remove", "ifconfig", "kyi_interface_bypass",
      "set_app_isolation" }) do
      assert.error_matches(function() h[m](h) end, "kyi handle already closed", nil, true)
      assert.error_matches(function() mt[m]({}) end, "kyi handle expected", nil, true)
    end
    for _, e in ipairs(sim.journal()) do              -- nothing reached the engine
      assert.is_truthy(e.call == "kyi_open" or e.call == "kyi_close", e.call)
    end
  end)
end)

describe("control commands", function()
  before_each(H.fresh)

  it("set_tz sends the low 32 bits of the time zone, 0 for no number", function()
    local h = open()
    local cases = { { 5, 5 }, { "7", 7 }, { -3, -3 }, { "abc", 0 }, { {}, 0 }, { nil, 0 },
      { 4294967297, 1 }, { 2 ^ 31, -2147483648 } }
    for _, c in ipairs(cases) do
      assert.is_true(h:set_tz(c[1]))
    end
    local sent = {}
    for i, e in ipairs(sim.journal("kyi_set_tz")) do sent[i] = e.tz end
    local want = {}
    for i, c in ipairs(cases) do want[i] = c[2] end
    assert.same(want, sent)
    h:close()
  end)

  it("set_vc_uuid sends its text and needs one", function()
    local h = open()
    assert.is_true(h:set_vc_uuid("420a1b2c-0000-4000-8000-00000000abcd"))
    assert.is_true(h:set_vc_uuid(77))
    local j = sim.journal("kyi_set_vcuuid")
    assert.same({ "420a1b2c-0000-4000-8000-00000000abcd", "77" }, { j[1].text, j[2].text })
    assert.equal("77", sim.control("config_state").vcuuid)
    assert.error_matches(function() h.set_vc_uuid(h) end, "bad argument #2")
    assert.equal(2, #sim.journal("kyi_set_vcuuid"))
    h:close()
  end)

  it("create_nsxt_filter and kyi_run_maintenance reach the engine", function()
    local h = open()
    assert.same({ n = 1, true }, results(h.create_nsxt_filter, h))
    assert.same({ n = 1, true }, results(h.kyi_run_maintenance, h))
    assert.is_true(h:kyi_run_maintenance())
    local s = sim.control("config_state")
    assert.same({ 1, 2 }, { s.nsxt, s.maintenance })
    h:close()
  end)

  it("truth-value commands return one boolean", function()
    local h = open()
    for _, c in ipairs({
      { "driver_available", {}, "kyi_driver_available", 0, false },
      { "driver_available", {}, "kyi_driver_available", 1, true },
      { "driver_available", {}, "kyi_driver_available", -7, true },
      { "agent_life_info", { 3 }, "kyi_agent_life_info", 0, false },
      { "agent_life_info", { 3 }, "kyi_agent_life_info", 2, true },
      { "vm_offline", {}, "kyi_vm_offline", 0, false },
      { "vm_offline", {}, "kyi_vm_offline", 1, true },
    }) do
      sim.push(c[3], { result = c[4], error = "not read" })
      assert.same({ n = 1, c[5] }, results(h[c[1]], h, table.unpack(c[2])))
    end
    assert.equal(0, #sim.journal("kyi_get_error"))
    h:close()
  end)

  it("vm_offline reports a negative result as VMs not supported", function()
    local h = open()
    sim.push("kyi_vm_offline", { result = -1 })
    assert.same({ n = 2, nil, "VMs not supported" }, results(h.vm_offline, h))
    assert.equal(0, #sim.journal("kyi_get_error"))
    sim.control("config_set", { vm_offline = -5 })
    assert.same({ n = 2, nil, "VMs not supported" }, results(h.vm_offline, h))
    h:close()
  end)

  it("agent_life_info sends the low 32 bits of an integer it requires", function()
    local h = open()
    assert.is_true(h:agent_life_info(4294967298))
    assert.is_true(h:agent_life_info(-2))
    local j = sim.journal("kyi_agent_life_info")
    assert.same({ 2, -2 }, { j[1].value, j[2].value })
    assert.error_matches(function() h.agent_life_info(h) end, "bad argument #2")
    assert.error_matches(function() h.agent_life_info(h, "x") end, "bad argument #2")
    assert.equal(2, #sim.journal("kyi_agent_life_info"))
    h:close()
  end)
end)

describe("cluster entries", function()
  before_each(H.fresh)

  -- The pairs of t in the order lua_next visits them, keys and values as text.
  local function visit(t)
    local out = {}
    for k, v in pairs(t) do out[#out + 1] = { tostring(k), tostring(v) } end
    return out
  end

  local function update_record(count, pairs_)
    local pieces = { { 0, H.u32(5) } }
    for i, p in ipairs(pairs_) do
      local off = 4 + 55 * (i - 1)
      pieces[#pieces + 1] = { off, p[1]:sub(1, 17) }
      pieces[#pieces + 1] = { off + 18, p[2]:sub(1, 36) }
    end
    return H.record(4 + 55 * count, pieces)
  end

  local function remove_record(count, keys)
    local pieces = { { 0, H.u32(6) } }
    for i, p in ipairs(keys) do pieces[#pieces + 1] = { 4 + 37 * (i - 1), p[1]:sub(1, 36) } end
    return H.record(4 + 37 * count, pieces)
  end

  it("cluster_update sends kind 5 and one 55-byte entry per pair", function()
    local h = open()
    local t = { ["00:11:22:33:44:55"] = "420a1b2c-0000-4000-8000-00000000abcd",
      ["aa:bb:cc:dd:ee:ff:00:11"] = string.rep("v", 40) }   -- cut to 17 and 36
    assert.same({ n = 1, true }, results(h.cluster_update, h, 2, t))
    local e = H.only(sim, "kyi_cluster_update")
    assert.equal(114, e.length)
    assert.equal(update_record(2, visit(t)), e.record)
    assert.same({ ["00:11:22:33:44:55"] = "420a1b2c-0000-4000-8000-00000000abcd",
      ["aa:bb:cc:dd:ee:ff"] = string.rep("v", 36) }, sim.control("config_state").clusters)
    h:close()
  end)

  it("cluster_remove sends kind 6 and leaves unused entries zero", function()
    local h = open()
    local t = { ["00:11:22:33:44:55"] = true, [string.rep("k", 40)] = false }
    assert.is_true(h:cluster_remove(3, t))          -- values are not read
    local e = H.only(sim, "kyi_cluster_remove")
    assert.equal(115, e.length)
    assert.equal(remove_record(3, visit(t)), e.record)
    h:close()
  end)

  it("turns number keys into text without breaking the walk", function()
    local h = open()
    local t = { "a", "b", "c", [100] = 7, [2.5] = "x" }
    assert.is_true(h:cluster_update(5, t))
    local want = visit(t)
    assert.equal(5, #want)
    assert.equal(update_record(5, want), H.only(sim, "kyi_cluster_update").record)
    assert.is_true(h:cluster_remove(5, t))
    assert.equal(remove_record(5, want), H.only(sim, "kyi_cluster_remove").record)
    h:close()
  end)

  it("sends only count entries of a larger table", function()
    local h = open()
    local t = { k1 = "v1", k2 = "v2", k3 = "v3" }
    assert.is_true(h:cluster_update(1, t))
    local e = H.only(sim, "kyi_cluster_update")
    assert.equal(59, e.length)
    assert.equal(update_record(1, { visit(t)[1] }), e.record)
    h:close()
  end)

  it("returns the engine's result as a truth value", function()
    local h = open()
    sim.push("kyi_cluster_update", { result = 0 })
    sim.push("kyi_cluster_remove", { result = 9 })
    assert.same({ n = 1, false }, results(h.cluster_update, h, 1, { k = "v" }))
    assert.same({ n = 1, true }, results(h.cluster_remove, h, 1, { k = "v" }))
    h:close()
  end)

  it("returns false and sends nothing for a count that fits no record", function()
    local h = open()
    for _, c in ipairs({
      { "cluster_update", 0 }, { "cluster_update", nil }, { "cluster_update", "x" },
      { "cluster_update", -1 }, { "cluster_update", 39045158 },  -- 4 + 55 * n > 2^31 - 1
      { "cluster_update", 2 ^ 32 + 1 }, { "cluster_update", 2 ^ 62 },
      { "cluster_remove", 0 }, { "cluster_remove", -3 }, { "cluster_remove", 58040099 },
      { "cluster_remove", 2 ^ 32 + 1 },
    }) do
      assert.same({ n = 1, false }, results(h[c[1]], h, c[2], { k = "v" }))
    end
    assert.same({ n = 1, false }, results(h.cluster_update, h, 0))   -- no table needed
    assert.equal(0, #sim.journal("kyi_cluster_update"))
    assert.equal(0, #sim.journal("kyi_cluster_remove"))
    h:close()
  end)

  it("raises for a missing table or a key or value that is not text", function()
    local h = open()
    for _, c in ipairs({
      { "cluster_update", 1, nil, "table expected" },
      { "cluster_remove", 1, "k", "table expected" },
      { "cluster_update", 2, { a = "v", b = true }, "cluster keys and values must be strings" },
      { "cluster_remove", 1, { [true] = "v" }, "cluster keys and values must be strings" },
    }) do
      assert.error_matches(function() h[c[1]](h, c[2], c[3]) end,
        "bad argument #3 to '[^']*' %(" .. c[4], nil)
    end
    assert.is_true(h:cluster_remove(1, { k = {} }))  -- remove reads no value
    assert.equal(0, #sim.journal("kyi_cluster_update"))
    h:close()
  end)
end)

describe("interfaces", function()
  before_each(H.fresh)

  local function entry(id, mac, mac_len, name)
    return H.u32(id) .. mac .. H.zeros(8 - #mac) .. H.u32(mac_len) .. name
      .. H.zeros(132 - #name)
  end

  it("ifconfig lists the engine's interfaces", function()
    local h = open()
    sim.control("config_interfaces", {
      { id = 2, mac = "\082\084\000\075\089\001", name = "eth0" },
      { id = 4294967295, mac = "", name = "tun0" },
    })
    assert.same({
      { name = "eth0", mac = "\082\084\000\075\089\001", id = 2 },
      { name = "tun0", mac = "", id = 4294967295 },
    }, h:ifconfig())
    sim.control("config_interfaces", {})
    assert.same({}, h:ifconfig())
    h:close()
  end)

  it("reads no name, address or entry past its field", function()
    local h = open()
    local long = string.rep("n", 132)                -- no zero byte
    local rec = H.u16(2) .. H.u16(0xFFFF) .. entry(7, "ABCDEFGH", 9, long)
      .. entry(8, "\1\2\3\4\5\6", 6, "x\0y")
    sim.push("kyi_ifconfig", { record = rec })
    assert.same({
      { name = long, mac = "ABCDEFGH", id = 7 },
      { name = "x", mac = "\1\2\3\4\5\6", id = 8 },
    }, h:ifconfig())
    local full = {}
    for i = 1, 32 do full[i] = entry(i, "", 0, "if" .. i) end
    for _, count in ipairs({ 33, 65535 }) do
      sim.push("kyi_ifconfig", { record = H.u16(count) .. H.u16(0) .. table.concat(full) })
      local list = h:ifconfig()
      assert.equal(32, #list)
      assert.equal("if32", list[32].name)
    end
    h:close()
  end)
end)

describe("interface bypass", function()
  before_each(H.fresh)

  -- kyi.so of lua-testpath/ reads the filter configuration from lua-testpath/ky_filter.conf
  -- instead of /etc. It runs in a child interpreter, so that it never replaces the
  -- methods of the shipped module in this one.
  local shipped = assert(package.searchpath("kyi", package.cpath))
  local testdir = shipped:match("^(.*)/[^/]*/[^/]*$") .. "/lua-testpath"
  local conf = testdir .. "/ky_filter.conf"

  local function quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

  -- Values travel between the two interpreters as Lua literals.
  local literal_src = [[
    local function literal(v)
      if type(v) == "string" then return ("%q"):format(v) end
      if type(v) ~= "table" then return tostring(v) end
      local out = {}
      for k, x in pairs(v) do out[#out + 1] = "[" .. literal(k) .. "]=" .. literal(x) end
      return "{" .. table.concat(out, ",") .. "}"
    end
    return literal
  ]]
  local literal = assert(H.load(literal_src))()

  local child = [[
    local sim = require "kyisim"
    local kyi = require "kyi"
    sim.reset()
    sim.control("config_interfaces", setup.interfaces or {})
    for _, p in ipairs(setup.push or {}) do sim.push(p[1], p[2]) end
    local h = assert(kyi.open())
    local r = table.pack(h:kyi_interface_bypass())
    local out = { n = r.n, r[1], r[2], ifconfig = #sim.journal("kyi_ifconfig"),
      set_var = sim.journal("kyi_set_var"), readback = h:var_get(120) }
    h:close()
    io.write(literal(out))
  ]]

  -- Runs kyi_interface_bypass in the child with the given file contents (nil: no file),
  -- interfaces and steered answers; returns its results and journal entries.
  local function bypass(contents, setup)
    os.remove(conf)
    if contents then
      local f = assert(io.open(conf, "wb"))
      f:write(contents)
      f:close()
    end
    local script = H.tmpfile(("%s\nlocal literal = (function() %s end)()\nlocal setup = %s\n%s")
      :format(H.child_prelude, literal_src, literal(setup), child))
    local p = assert(io.popen(("LUA_CPATH=%s %s %s"):format(quote(testdir .. "/?.so"),
      H.lua_exe, quote(script))))
    local out = p:read("*a")
    local ok = p:close()
    os.remove(script)
    os.remove(conf)
    assert(ok, "child interpreter failed: " .. out)
    return assert(H.load("return " .. out))()
  end

  local eth = "\0\017\034\051\068\085"
  local function mask_for(line, interfaces)
    local r = bypass(line, { interfaces = interfaces })
    assert.equal(1, #r.set_var)
    assert.equal(120, r.set_var[1].number)
    assert.equal(r.set_var[1].value, r.readback)
    return r.set_var[1].value, r
  end

  it("writes the bits of the interfaces that carry listed addresses", function()
    local ifs = { { id = 2, mac = eth }, { id = 5, mac = "\102\119\136\153\170\187" },
      { id = 9, mac = "\1\2\3\4\5\6" } }
    local mask, r = mask_for("# filter\nMAC_EXCLUSIVE_LIST=00:11:22:33:44:55, 66:77:88:99:aa:bb\n",
      ifs)
    assert.equal(36, mask)
    assert.same({ 1, true }, { r.n, r[1] })
    assert.equal(1, r.ifconfig)
  end)

  it("parses each address as the file format says", function()
    local cases = {
      { "00:11:22:33:44:55", eth, 4 },
      { "0:11:22:33:44:55", eth, 4 },
      { "AA:bB:cc:DD:ee:FF", "\170\187\204\221\238\255", 4 },
      { "0x0:0x11:22:33:44:55", eth, 4 },            -- strtoul takes a 0x prefix
      { "\t00:11:22:33:44:55", eth, 4 },             -- and leading blanks; a tab is no separator
      { "+0:11:22:33:44:55", eth, 4 },
      { "0:1:2", "\0\1\2\0\0\0", 4 },                -- missing groups are zero
      { "00-11-22-33-44-55", eth, 0 },
      { "00:11:22:33:44:100", "\0\017\034\051\068\0", 0 },     -- a group above ff
      { "00:11:22:33:44:100000055", eth, 0 },        -- too large even in its low 32 bits
      { "00:11:22:33:44:ffffffffffffffffff", eth, 0 },
      { "-1:11:22:33:44:55", "\255\017\034\051\068\085", 0 },
      { "00:11:22:33:44:55:66", eth, 0 },            -- seven groups
      { "00:11:22:33:44:", "\0\017\034\051\068\0", 0 },
      { "00::11", "\0\0\017\0\0\0", 0 },
      { "zz", "\0\0\0\0\0\0", 0 },
      { "00:11:22:33:44:55\r", eth, 0 },             -- a carriage return spoils the token
    }
    for _, c in ipairs(cases) do
      local mask = mask_for("MAC_EXCLUSIVE_LIST=" .. c[1] .. "\n", { { id = 2, mac = c[2] } })
      assert.equal(c[3], mask, c[1])
    end
  end)

  it("loses the last address of a line that ends in a carriage return", function()
    assert.equal(4, mask_for("MAC_EXCLUSIVE_LIST=00:11:22:33:44:55,0:0:0:0:0:1\r\n",
      { { id = 2, mac = eth }, { id = 3, mac = "\0\0\0\0\0\1" } }))
  end)

  it("sets the bit of the last interface sharing an address, ids 1 to 31 only", function()
    local cases = {
      { { { id = 3, mac = eth }, { id = 7, mac = eth } }, 128 },
      { { { id = 7, mac = eth }, { id = 3, mac = eth } }, 8 },
      { { { id = 31, mac = eth } }, 2147483648 },
      { { { id = 1, mac = eth } }, 2 },
      { { { id = 0, mac = eth } }, 0 },
      { { { id = 32, mac = eth } }, 0 },
      { { { id = 5, mac = eth }, { id = 0, mac = eth } }, 0 },   -- the later id 0 wins
      { { { id = 4, mac = eth .. "\9\9", mac_length = 2 } }, 16 }, -- length not consulted
    }
    for _, c in ipairs(cases) do
      assert.equal(c[2], mask_for("MAC_EXCLUSIVE_LIST=00:11:22:33:44:55\n", c[1]))
    end
  end)

  it("reads only the first list line, at the start of a line, within 1023 characters", function()
    local ifs = { { id = 2, mac = eth }, { id = 3, mac = "\0\0\0\0\0\3" },
      { id = 4, mac = "\0\0\0\0\0\4" } }
    local cases = {
      { "  MAC_EXCLUSIVE_LIST=00:11:22:33:44:55\n", 0 },
      { "mac_exclusive_list=00:11:22:33:44:55\n", 0 },
      { "MAC_EXCLUSIVE_LIST=0:0:0:0:0:3\nMAC_EXCLUSIVE_LIST=00:11:22:33:44:55\n", 8 },
      { "MAC_EXCLUSIVE_LIST=\nMAC_EXCLUSIVE_LIST=00:11:22:33:44:55\n", 0 },
      -- characters past 1023 of the list line do not count
      { "MAC_EXCLUSIVE_LIST=0:0:0:0:0:3" .. string.rep(" ", 1000) .. "0:0:0:0:0:4\n", 8 },
      -- nor is the tail of a long line taken for a line of its own
      { string.rep("#", 1023) .. "MAC_EXCLUSIVE_LIST=0:0:0:0:0:3\n"
        .. "MAC_EXCLUSIVE_LIST=0:0:0:0:0:4\n", 16 },
      { "MAC_EXCLUSIVE_LIST=00:11:22:33:44:55", 4 },  -- no line feed at the end
      { "MAC_EXCLUSIVE_LIST=,, 00:11:22:33:44:55 ,0:0:0:0:0:4,\n", 20 },
    }
    for i, c in ipairs(cases) do
      assert.equal(c[2], mask_for(c[1], ifs), "case " .. i)
    end
  end)

  it("writes mask 0 without a file or a list line, asking for no interfaces", function()
    local ifs = { { id = 2, mac = eth } }
    for _, contents in ipairs({ false, "", "OTHER=1\n" }) do
      local mask, r = mask_for(contents or nil, ifs)
      assert.equal(0, mask)
      assert.equal(0, r.ifconfig)
      assert.is_true(r[1])
    end
  end)

  it("reports a failing interface list or variable write", function()
    local line = "MAC_EXCLUSIVE_LIST=00:11:22:33:44:55\n"
    local r = bypass(line, { push = { { "kyi_ifconfig", { status = 1, error = "no list" } } } })
    assert.same({ 2, nil, "no list" }, { r.n, r[1], r[2] })
    assert.equal(0, #r.set_var)
    r = bypass(line, { push = { { "kyi_set_var", { status = 1, error = "no var" } } } })
    assert.same({ 2, nil, "no var" }, { r.n, r[1], r[2] })
  end)

  it("the shipped module reads /etc/ky_filter.conf", function()
    local function contains(path, text)
      local f = assert(io.open(path, "rb"))
      local bytes = f:read("*a")
      f:close()
      return bytes:find(text, 1, true) ~= nil
    end
    assert.is_true(contains(shipped, "/etc/ky_filter.conf"))
    assert.is_false(contains(shipped, conf))
    assert.is_true(contains(testdir .. "/kyi.so", conf))
    -- Whatever the machine's file says, no interface carries an address: mask 0.
    local h = open()
    sim.set("kyi_ifconfig", { count = 0 })
    assert.same({ n = 1, true }, results(h.kyi_interface_bypass, h))
    local e = H.only(sim, "kyi_set_var")
    assert.same({ 120, 0 }, { e.number, e.value })
    h:close()
  end)
end)

describe("application isolation", function()
  before_each(H.fresh)

  local function words(list)
    local out = {}
    for i, v in ipairs(list) do out[i] = H.u32(v) end
    return table.concat(out)
  end

  it("sends the header, the check flags and the pids", function()
    local h = open()
    assert.same({ n = 1, true }, results(h.set_app_isolation, h, {}, {}))
    assert.equal("\1\3\0\0", H.only(sim, "kyi_set_application_isolation").record)
    sim.clear_journal()
    assert.is_true(h:set_app_isolation({ 100, 200, 300 }, { "check_tcp_in", "check_udp_out" }))
    local e = H.only(sim, "kyi_set_application_isolation")
    assert.equal(16, e.length)
    assert.equal("\1\3\9\3" .. words({ 100, 200, 300 }), e.record)
    local s = sim.control("config_state")
    assert.same({ 9, { 100, 200, 300 } }, { s.checks, s.pids })
    h:close()
  end)

  it("selects keywords by prefix", function()
    local h = open()
    local cases = {
      { { "check_udp" }, 12 }, { { "check_" }, 15 }, { { "" }, 15 },
      { { "check_tcp_in_x" }, 0 }, { { "check_tcp_o" }, 2 }, { { "CHECK_TCP_IN" }, 0 },
      { { "check_tcp_in", "check_tcp_in" }, 1 }, { { "check_udp_in", "check_tcp_out" }, 6 },
      { { true, 5, {} }, 0 },
    }
    for i, c in ipairs(cases) do
      assert.is_true(h:set_app_isolation({}, c[1]))
      assert.equal(c[2], sim.journal("kyi_set_application_isolation")[i].record:byte(3))
    end
    h:close()
  end)

  it("converts pids to unsigned 32-bit integers", function()
    local h = open()
    assert.is_true(h:set_app_isolation({ 12.7, -5, "42", 4294967295, 1e12, -0.5, 0 / 0 }, {}))
    assert.equal("\1\3\0\7" .. words({ 12, 0, 42, 4294967295, 4294967295, 0, 0 }),
      H.only(sim, "kyi_set_application_isolation").record)
    h:close()
  end)

  it("accepts 255 pids and refuses 256", function()
    local h = open()
    local pids = {}
    for i = 1, 255 do pids[i] = i end
    assert.is_true(h:set_app_isolation(pids, { "check_tcp_out" }))
    local e = H.only(sim, "kyi_set_application_isolation")
    assert.equal(1024, e.length)
    assert.equal("\1\3\2\255" .. words(pids), e.record)
    pids[256] = 256
    assert.same({ n = 2, nil, "pid table size cannot be larger than 256" },
      results(h.set_app_isolation, h, pids))        -- the check list is not looked at
    assert.equal(1, #sim.journal("kyi_set_application_isolation"))
    h:close()
  end)

  it("raises for arguments that are not tables or pids that are not numbers", function()
    local h = open()
    for _, c in ipairs({
      { { nil, {} }, "bad argument #2 to '[^']*' %(table expected" },
      { { "1", {} }, "bad argument #2 to '[^']*' %(table expected" },
      { { {}, nil }, "bad argument #3 to '[^']*' %(table expected" },
      { { { 1, true }, {} }, "bad argument #2 to '[^']*' %(number expected at index 2, got boolean%)" },
      { { { 1, "x" }, {} }, "number expected at index 2, got string" },
    }) do
      assert.error_matches(function() h.set_app_isolation(h, c[1][1], c[1][2]) end, c[2])
    end
    assert.equal(0, #sim.journal("kyi_set_application_isolation"))
    h:close()
  end)

  it("keeps the stack flat for a long check list", function()
    local h = open()
    local checks = {}
    for i = 1, 100000 do checks[i] = "check_tcp_in" end
    checks[#checks + 1] = "check_udp_in"
    assert.is_true(h:set_app_isolation({ 1 }, checks))
    assert.equal(5, H.only(sim, "kyi_set_application_isolation").record:byte(3))
    h:close()
  end)
end)
