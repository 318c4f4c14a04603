-- Driver failure-count protection: settings, failure count and driver status.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

local SETTINGS = {
  { "BLPFailureCountThreshold", 2 }, { "BLPEnabled", 3 }, { "BLPAutoResetSecond", 4 },
  { "StatusCode", 5 },
}

-- The one value written through BlpSetDriverData: its code and its 64-bit number.
local function written()
  local e = H.only(sim, "BlpSetDriverData")
  assert.equal(8, e.size)
  assert.equal(8, #e.value)
  return e.code, e.number, e.value
end

describe("blp_get_config and blp_set_config", function()
  before_each(H.fresh)

  it("read each setting by its code into a zeroed signed 32-bit value", function()
    for _, s in ipairs(SETTINGS) do
      sim.clear_journal()
      sim.push("BlpGetDriverData", { value = -1 })
      assert.same({ true, -1, "" }, { kyi.blp_get_config(s[1]) })
      local e = H.only(sim, "BlpGetDriverData")
      assert.same({ s[2], 0 }, { e.code, e.value_in })
    end
    assert.same({}, sim.journal("kyi_get_error"))
  end)

  it("write a setting and read it back from the engine", function()
    assert.same({ true, 5, "" }, { kyi.blp_get_config("BLPFailureCountThreshold") })
    assert.same({ true, "" }, { kyi.blp_set_config("BLPFailureCountThreshold", 9) })
    assert.same({ true, 9, "" }, { kyi.blp_get_config("BLPFailureCountThreshold") })
    assert.same({ true, "" }, { kyi.blp_set_config("StatusCode", -1) })
    assert.same({ true, -1, "" }, { kyi.blp_get_config("StatusCode") })
  end)

  it("write the value as a 64-bit integer, 0 when it is not a number", function()
    local cases = {
      { { "BLPAutoResetSecond" }, 4, 0 },
      { { "BLPFailureCountThreshold", "12" }, 2, 12 },
      { { "BLPAutoResetSecond", 12.9 }, 4, 12 },
      { { "StatusCode", -7 }, 5, -7 },
      { { "StatusCode", 2 ^ 40 }, 5, 2 ^ 40 },
      { { "BLPEnabled", true }, 3, 0 },
      { { "BLPEnabled", "one" }, 3, 0 },
      { { "BLPEnabled", {} }, 3, 0 },
    }
    for _, c in ipairs(cases) do
      sim.clear_journal()
      sim.push("BlpSetDriverData", {})
      assert.same({ true, "" }, { kyi.blp_set_config(table.unpack(c[1], 1, 2)) })
      local code, number = written()
      assert.same({ c[2], c[3] }, { code, number })
    end
    sim.clear_journal()
    kyi.blp_set_config("StatusCode", -2)
    local _, _, bytes = written()
    assert.equal(string.rep("\254", 1) .. string.rep("\255", 7), bytes)
  end)

  it("refuse every name but the four exact ones without calling the library", function()
    for _, name in ipairs({ "blpenabled", "BLPEnable", "BLPEnabled2", "BLPEnabled\0", "",
                            " StatusCode", 5, true, {} }) do
      assert.same({ false, 0, "Invalid key" }, { kyi.blp_get_config(name) })
      assert.same({ false, "Invalid key" }, { kyi.blp_set_config(name, 1) })
    end
    assert.same({ false, 0, "Invalid key" }, { kyi.blp_get_config() })
    assert.same({ false, "Invalid key" }, { kyi.blp_set_config() })
    assert.same({}, sim.journal("BlpGetDriverData"))
    assert.same({}, sim.journal("BlpSetDriverData"))
  end)
end)

describe("blp counters", function()
  before_each(H.fresh)

  it("count failures, reset the count and read it back", function()
    assert.same({ true, 0, "" }, { kyi.blp_get_failure_count() })
    assert.same({ true, "" }, { kyi.blp_add_failure_count() })
    assert.same({ true, "" }, { kyi.blp_add_failure_count() })
    assert.same({ true, 2, "" }, { kyi.blp_get_failure_count() })
    assert.same({ 1, 0 }, { sim.journal("BlpGetDriverData")[2].code,
                            sim.journal("BlpGetDriverData")[2].value_in })
    assert.same({ true, "" }, { kyi.blp_reset_failure_count() })
    assert.same({ true, 0, "" }, { kyi.blp_get_failure_count() })
    assert.equal(2, #sim.journal("BlpAddFailureCountFile"))
  end)

  it("get_failure_count returns the count the library stores", function()
    sim.push("BlpGetDriverData", { value = 7 })
    assert.same({ true, 7, "" }, { kyi.blp_get_failure_count() })
  end)

  it("reset writes exactly eight zero bytes with code 0", function()
    assert.same({ true, "" }, { kyi.blp_reset_failure_count() })
    local code, _, bytes = written()
    assert.same({ 0, H.zeros(8) }, { code, bytes })
  end)

  it("set_enable writes 1 or 0 with code 3 by Lua truth", function()
    local P = table.pack
    local cases = { { P(), 0 }, { P(nil), 0 }, { P(false), 0 }, { P(0), 1 }, { P(""), 1 },
                    { P(true), 1 }, { P({}), 1 } }
    for _, c in ipairs(cases) do
      sim.clear_journal()
      assert.same({ true, "" }, { kyi.blp_set_enable(table.unpack(c[1], 1, c[1].n)) })
      local code, number, bytes = written()
      assert.same({ 3, c[2], H.u64(c[2]) }, { code, number, bytes })
      assert.same({ true, c[2], "" }, { kyi.blp_get_config("BLPEnabled") })
    end
  end)
end)

describe("blp failures", function()
  before_each(H.fresh)

  -- Each function that keeps the message buffer, with its library call and the values
  -- it returns before the message on failure.
  local calls = {
    { "blp_get_config", { "BLPEnabled" }, "BlpGetDriverData", { false, 0 } },
    { "blp_set_config", { "BLPEnabled", 1 }, "BlpSetDriverData", { false } },
    { "blp_get_failure_count", {}, "BlpGetDriverData", { false, 0 } },
    { "blp_add_failure_count", {}, "BlpAddFailureCountFile", { false } },
    { "blp_reset_failure_count", {}, "BlpSetDriverData", { false } },
    { "blp_set_enable", { true }, "BlpSetDriverData", { false } },
  }

  -- What kyi_default_get_error does, and the message that results.
  local texts = {
    { { text = "driver data unavailable" }, "driver data unavailable" },
    { { text = "" }, "" },
    { { null = 1 }, "Not implemented" },                  -- the buffer left untouched
    { { text = string.rep("m", 300) }, string.rep("m", 256) },   -- no zero byte in it
  }

  it("return false and the library's default error text", function()
    for _, c in ipairs(calls) do
      for _, t in ipairs(texts) do
        sim.clear_journal()
        sim.push(c[3], { status = 0 })
        sim.push("kyi_get_error", t[1])
        local r = { kyi[c[1]](table.unpack(c[2])) }
        local want = { table.unpack(c[4]) }
        want[#want + 1] = t[2]
        assert.same(want, r, c[1])
        local e = H.only(sim, "kyi_get_error")
        assert.same({ 256 }, { e.size, e.handle })
      end
    end
  end)

  it("of a read return the value the library left", function()
    sim.push("BlpGetDriverData", { status = 0, value = 9, error = "stale" })
    assert.same({ false, 9, "stale" }, { kyi.blp_get_config("StatusCode") })
    sim.push("BlpGetDriverData", { status = 0, value = -4, error = "stale" })
    assert.same({ false, -4, "stale" }, { kyi.blp_get_failure_count() })
  end)

  it("of the default engine carry its error text", function()
    assert.same({ false, "BLPEnabled is 0 or 1" }, { kyi.blp_set_config("BLPEnabled", 2) })
    assert.same({ true, 1, "" }, { kyi.blp_get_config("BLPEnabled") })
  end)

  it("count any nonzero library result as success", function()
    sim.push("BlpAddFailureCountFile", { status = -1 })
    assert.same({ true, "" }, { kyi.blp_add_failure_count() })
    sim.push("BlpGetDriverData", { status = 42, value = 3 })
    assert.same({ true, 3, "" }, { kyi.blp_get_failure_count() })
  end)
end)

describe("blp_query_driver_status", function()
  before_each(H.fresh)

  local function info(n) return "BlpQueryDriverStatus return: 1, bufferLength: " .. n end

  -- The two queries: the first with a null block, the second with the announced length.
  local function queries()
    local q = sim.journal("BlpQueryDriverStatus")
    local r = {}
    for i, e in ipairs(q) do r[i] = { e.block_null, e.length_in } end
    return r
  end

  it("returns the engine's status text and the info line", function()
    sim.control("blp_state", { text = "driver loaded, 3 failures" })
    assert.same({ "driver loaded, 3 failures", info(26) }, { kyi.blp_query_driver_status() })
    assert.same({ { 1, 0 }, { 0, 26 } }, queries())
  end)

  it("reads the status text only within the announced length", function()
    local text20 = "abcdefghijklmnopqrst"
    local cases = {
      { 64, { text = text20 .. "\0" .. "junk" }, text20, 64 },
      { 64, { text = text20 .. "\0", length = 21 }, text20, 21 },
      { 8, { text = "ABCDEFGHIJKL" }, "ABCDEFGH", 8 },           -- no zero byte within 8
      { 8, { text = "ABCDEFGHIJKL", length = 4 }, "ABCDEFGH", 4 },
      { 8, { text = "ABCDEFGHIJKL", length = 1000 }, "ABCDEFGH", 1000 },
      { 0, { text = "ABC" }, "", 0 },                            -- nothing announced
      { 1, {}, "", 1 },                                          -- block left zero
    }
    for _, c in ipairs(cases) do
      sim.clear_journal()
      sim.push("BlpQueryDriverStatus", { length = c[1] })
      sim.push("BlpQueryDriverStatus", c[2])
      assert.same({ c[3], info(c[4]) }, { kyi.blp_query_driver_status() })
      assert.same({ { 1, 0 }, { 0, c[1] } }, queries())
    end
  end)

  it("prints the length as the library left it in signed decimal", function()
    sim.push("BlpQueryDriverStatus", { length = 4 })
    sim.push("BlpQueryDriverStatus", { text = "ok\0", length = 2 ^ 64 })
    assert.same({ "ok", info(-1) }, { kyi.blp_query_driver_status() })
  end)

  it("returns nil and the error text when either query fails", function()
    sim.push("BlpQueryDriverStatus", { status = 0, error = "driver not loaded" })
    assert.same({ nil, "driver not loaded" }, { kyi.blp_query_driver_status() })
    assert.same({ { 1, 0 } }, queries())
    assert.same({ 256 }, { H.only(sim, "kyi_get_error").size })

    sim.clear_journal()
    sim.push("BlpQueryDriverStatus", { length = 100 })
    sim.push("BlpQueryDriverStatus", { status = 0, text = "partial", error = "status changed" })
    assert.same({ nil, "status changed" }, { kyi.blp_query_driver_status() })
    assert.same({ { 1, 0 }, { 0, 100 } }, queries())
  end)

  it("reads a returned error text only within its buffer", function()
    local cases = {
      { { text = string.rep("e", 300) }, string.rep("e", 256) },
      { { null = 1 }, "" },
    }
    for _, c in ipairs(cases) do
      sim.push("BlpQueryDriverStatus", { status = 0 })
      sim.push("kyi_get_error", c[1])
      assert.same({ nil, c[2] }, { kyi.blp_query_driver_status() })
    end
  end)

  it("answers malloc failed for a length no allocator serves, without a second query", function()
    local lengths = { 2 ^ 63, 2 ^ 64 }   -- 2^64 stands for the largest 64-bit count
    -- The sanitizer's allocator aborts on sizes it cannot serve instead of failing.
    if not (os.getenv("LD_PRELOAD") or ""):find("asan") then lengths[#lengths + 1] = 2 ^ 62 end
    for _, n in ipairs(lengths) do
      sim.clear_journal()
      sim.push("BlpQueryDriverStatus", { length = n })
      assert.same({ nil, "malloc failed" }, { kyi.blp_query_driver_status() })
      assert.equal(1, #queries())
    end
  end)

  it("releases its block on every path", function()
    -- run under the sanitizer build, a block kept by any path is reported as a leak
    for _ = 1, 200 do
      sim.push("BlpQueryDriverStatus", { length = 4096 })
      sim.push("BlpQueryDriverStatus", { status = 0 })
      assert.is_nil(kyi.blp_query_driver_status())
      sim.push("BlpQueryDriverStatus", { length = 4096 })
      sim.push("BlpQueryDriverStatus", { text = "x" })
      assert.equal("x", kyi.blp_query_driver_status())
    end
  end)
end)
