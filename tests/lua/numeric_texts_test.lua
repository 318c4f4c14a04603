-- Numbers where a text is read and numeric texts where a number is read reach the
-- engine as the 5.2 build hands them over, on every Lua: a number is written with
-- "%.14g" (5.3 and later would write 2^31 as "2147483648.0"), and a hexadecimal text
-- is the float it denotes (5.3 and later would read "0xffffffffffffffff" as the
-- integer -1).
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

local zero = 0.0
local neg_zero = -zero            -- made at run time: no version folds it to 0

-- Calls h:method(c[1]) for each case and checks that the engine got c[2] under field of
-- call's journal entries, in order.
local function sends(method, call, field, cases)
  local h = kyi.open()
  for _, c in ipairs(cases) do assert.is_true(h[method](h, c[1])) end
  local sent, want = {}, {}
  for i, e in ipairs(sim.journal(call)) do sent[i] = e[field] end
  for i, c in ipairs(cases) do want[i] = c[2] end
  assert.same(want, sent)
  h:close()
end

describe("numbers as texts", function()
  before_each(H.fresh)

  it("are written with %.14g", function()
    local cases = {
      { 2 ^ 31, "2147483648" }, { 10 / 2, "5" }, { 123, "123" }, { neg_zero, "-0" },
      { 0.1, "0.1" }, { 1 / 3, "0.33333333333333" }, { -2 ^ 63, "-9.2233720368548e+18" },
      { 9007199254740993, "9.007199254741e+15" },   -- an integer on 5.3 and later
      { 1e100, "1e+100" }, { math.huge, "inf" }, { -math.huge, "-inf" },
    }
    sends("set_vc_uuid", "kyi_set_vcuuid", "text", cases)
  end)

  it("name a table and its key", function()
    local h = kyi.open()
    assert.is_true(h:table_set(2 ^ 4, 10 / 2, 1))
    local e = H.only(sim, "kyi_set_table")
    assert.same({ "16", "5" }, { e.table, e.key })
    h:close()
  end)
end)

describe("numeric texts where an integer belongs", function()
  before_each(H.fresh)

  it("are read as 5.2 reads them, hexadecimal ones as floats", function()
    -- set_tz sends the low 32 bits of the integer; 2^64 and beyond have none (0)
    local cases = {
      { "0xffffffffffffffff", 0 }, { "0x10000000000000001", 0 }, { "0x7fffffff", 2147483647 },
      { " 0x1F ", 31 }, { "-0x10", -16 }, { "0x1p4", 16 }, { "1e3", 1000 }, { "-7.9", -7 },
      { "0x", 0 }, { "0x1g", 0 },
    }
    sends("set_tz", "kyi_set_tz", "tz", cases)
  end)

  it("modulo 2^32 for unsigned arguments", function()
    local h = kyi.open()
    assert.is_true(h:var_set("0xffffffffffffffff", "0x10000000000000001"))
    assert.is_true(h:var_set("0xffffffff", "0x100000001"))
    local j = sim.journal("kyi_set_var")
    assert.same({ { 0, 0 }, { 4294967295, 1 } },
      { { j[1].number, j[1].value }, { j[2].number, j[2].value } })
    h:close()
  end)

  it("are ports in range or refused", function()
    local h = kyi.open("guest", "0x50")
    assert.equal(80, H.only(sim, "kyi_open_guest").port)
    h:close()
    assert.error_matches(function() kyi.open("guest", "0x10000000000000001") end,
      "bad argument #2 to 'open' %(port is out of range%)")
    assert.equal(1, #sim.journal("kyi_open_guest"))
  end)
end)
