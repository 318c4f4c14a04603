-- On Lua 5.3 and later every integral result is a Lua integer, so that it prints as 5.2
-- prints it ("3", not "3.0"); a count that does not fit a 64-bit integer stays a float.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"
local calls = require "calls"

-- Paths of the numbers in v that are not integers.
local function floats(v, path, out)
  if type(v) == "number" and math.type(v) ~= "integer" then
    out[#out + 1] = path .. " = " .. tostring(v)
  elseif type(v) == "table" then
    for k, x in pairs(v) do floats(x, path .. "." .. tostring(k), out) end
  end
  return out
end

describe("integer results", function()
  if not H.integers then
    pending("Lua 5.3 and later only (" .. _VERSION .. " has numbers only)")
    return
  end

  before_each(H.fresh)

  it("every number in one result of each function and in the engine's journal", function()
    local found = {}
    calls.each(function(c, ok, results, journal)
      floats(results, c.name, found)
      floats(journal, c.name .. " journal", found)
    end)
    assert.same({}, found)
  end)

  it("a 64-bit count is an integer up to 2^63 - 1 and a float from 2^63 on", function()
    sim.control("stats_counters", {
      { name = "small", value = 3 }, { name = "big", value = 2 ^ 62 },
      { name = "past", value = 2 ^ 63 }, { name = "top", value = 2 ^ 64 - 2048 },
    })
    local h = kyi.open()
    local s = h:get_metrics().stats
    h:close()
    assert.equal("integer", math.type(s.small))
    assert.equal("integer", math.type(s.big))
    assert.equal("4611686018427387904", tostring(s.big))
    assert.equal("float", math.type(s.past))
    assert.equal(2 ^ 63, s.past)
    assert.equal("float", math.type(s.top))
    assert.equal(2 ^ 64 - 2048, s.top)
  end)
end)
