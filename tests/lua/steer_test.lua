-- The steering module's own errors: tables it cannot take are refused with a message,
-- before any engine value is built, so a raised error leaks nothing and corrupts
-- nothing (the sanitizer build checks both).
local sim = require "kyisim"
local T = require "helper"

before_each(T.fresh)

-- A chain of n nested tables (n = 1: no table inside), each level with a list of
-- heap-sized strings beside the next level: half-built values if a conversion stopped.
-- The keys are the two every answer takes (a table under them is ignored).
local function nested(n)
  local top = {}
  local t = top
  for _ = 2, n do
    t.status, t.error = {}, { ("l"):rep(64), ("m"):rep(64) }
    t = t.status
  end
  return top
end

local function raises(pattern, fn, ...)
  local ok, err = pcall(fn, ...)
  assert.is_false(ok)
  assert.truthy(tostring(err):find(pattern, 1, true), tostring(err))
end

describe("tables handed to kyisim", function()
  it("nest at most 16 deep; deeper ones are refused on every call, with nothing kept", function()
    for _ = 1, 20 do
      raises("kyisim: push: tables nested more than 16 deep", sim.push, "kyi_close", nested(21))
      raises("kyisim: set: tables nested more than 16 deep", sim.set, "kyi_close", nested(17))
    end
    sim.push("kyi_log_available", nested(16))
    sim.push("kyi_log_available", { status = 1, error = nested(15) })
    local h = require("kyi").open()
    assert.is_false(h:log_available())        -- the first answer: status 0
    assert.is_true(h:log_available())         -- the second
    h:close()
  end)

  it("are a list or a map: mixing list items and named fields is refused", function()
    local mixed = { "a", "b", name = "c" }
    local cases = {
      { "kyisim: push: a table mixes", sim.push, "kyi_get_log", { blocks = mixed } },
      { "kyisim: set: a table mixes", sim.set, "kyi_get_log", mixed },
      { "kyisim: log_push: a table mixes", sim.control, "log_push", { blocks = mixed } },
      { "kyisim: log_entry: a table mixes", sim.log_entry, mixed },
      { "kyisim: var_defs: a table mixes", sim.var_defs, { { name = "V", value = 1 }, x = 1 } },
      { "is neither a name nor a list position", sim.push, "kyi_close", { [true] = 1 } },
      { "is neither a name nor a list position", sim.push, "kyi_close", { [2] = 1 } },
      { "is neither a name nor a list position", sim.push, "kyi_close", { 1, 2, [5] = 3 } },
      { "is neither a name nor a list position", sim.push, "kyi_close", { 1, [1.5] = 2 } },
    }
    for _, c in ipairs(cases) do raises(c[1], select(2, table.unpack(c))) end
    assert.equal(3, sim.control("log_state").ready)             -- the demo log, nothing added
  end)

  it("take NaN as the number 0", function()
    sim.push("kyi_log_available", { status = 0 / 0 })
    local h = require("kyi").open()
    assert.is_false(h:log_available())        -- status 0
    h:close()
  end)

  it("an unknown control is an error that leaves nothing behind", function()
    for _ = 1, 50 do
      raises("kyisim: no control named 'log_pusj'", sim.control, "log_pusj", { pid = 1, x = { 1, 2 } })
    end
  end)

  it("a refused control or builder raises its reason and queues nothing", function()
    sim.control("wrs_clear_events")
    raises("kyisim: wrs_event: ip: 'nowhere' is neither", sim.control, "wrs_event", { ip = "nowhere" })
    raises("kyisim: wrs_event: the event's record is 9099 bytes", sim.wrs_event,
           { host = ("h"):rep(9000) })
    raises("kyisim: url_event: version: 3, not 1 or 2", sim.url_event, { version = 3 })
    raises("kyisim: telemetry: method: 'FETCH' is not a method name", sim.telemetry, { method = "FETCH" })
    assert.equal(0, sim.control("wrs_clear_events"))
    -- a refusal does not stick to the next call
    sim.wrs_event {}
    assert.equal(1, sim.control("wrs_clear_events"))
  end)
end)
