-- Tests of the example agent script (examples/agent_script.lua) against the simulated
-- engine: the engine is steered through kyisim, the script runs on a real kyi handle,
-- and the journal shows, byte for byte, what the script made the module send.
--
-- Run with busted, kyi.so, kyisim.so and the simulated libkyi.so on package.cpath:
--   LUA_CPATH="build/lua/?.so;;" busted --pattern=_test examples/tests
local examples = debug.getinfo(1, "S").source:match("^@(.*)/tests/[^/]*$") or "examples"
package.path = examples .. "/?.lua;" .. package.path

local kyi = require "kyi"
local sim = require "kyisim"
local script = require "agent_script"

-- The names of the engine calls made since the journal was last cleared.
local function calls()
  local names = {}
  for _, entry in ipairs(sim.journal()) do names[#names + 1] = entry.call end
  return names
end

describe("the agent script", function()
  local h

  before_each(function()
    collectgarbage()                  -- handles of earlier tests are closed now, not later
    sim.reset()                       -- the default engine, no steered answers
    sim.control("log_clear")          -- without its demo log records and URL events
    sim.control("wrs_clear_events")
    h = assert(kyi.open())
    sim.clear_journal()
  end)

  after_each(function() h:close() end)

  describe("rating URL events", function()
    it("sends one rating record per event, blocking the hosts on its list", function()
      local plain = sim.wrs_event { host = "www.example.org", uri = "/news" }
      local bad = sim.wrs_event { host = "CDN.Malware.Example.Test", uri = "/x.bin" }
      local near = sim.wrs_event { host = "notphish.example", uri = "/" }

      local rated = script.rate_events(h, script.policy, 10)

      local link = script.policy.link
      assert.same({
        { req_id = plain, host = "www.example.org", rating = 10, block = 0 },
        { req_id = bad, host = "CDN.Malware.Example.Test", rating = 90, block = 1 },
        { req_id = near, host = "notphish.example", rating = 10, block = 0 },
      }, rated)
      local sent = sim.journal("kyi_wrs_rate")
      assert.equal(3, #sent)
      -- sim.rating builds the 140-byte rating record the module hands to the engine
      assert.equal(sim.rating { req_id = plain, rating = 10 }, sent[1].record)
      assert.equal(sim.rating { req_id = bad, rating = 90, block = 1, cfg_link = link }, sent[2].record)
      assert.equal(sim.rating { req_id = near, rating = 10 }, sent[3].record)
      -- the default engine keeps what it was sent
      assert.same({ rating = 90, flags = 1, cfg_link = link },
                  sim.control("wrs_rating", { req_id = bad }))
    end)

    it("goes on with the next event when the engine refuses a rating", function()
      sim.wrs_event { host = "a.example" }
      sim.wrs_event { host = "b.example" }
      sim.push("kyi_wrs_rate", { status = -1, error = "rating queue full" })

      local rated = script.rate_events(h, script.policy, 10)

      assert.equal(2, #rated)
      assert.equal("rating queue full", rated[1].err)
      assert.is_nil(rated[2].err)
      assert.same({ "kyi_ioctl", "kyi_wrs_rate", "kyi_get_error", "kyi_ioctl",
                    "kyi_wrs_rate", "kyi_ioctl", "kyi_get_error" }, calls())
    end)

    it("takes no more than its limit from a queue that does not end", function()
      for i = 1, 5 do sim.wrs_event { host = ("h%d.example"):format(i) } end
      assert.equal(3, #script.rate_events(h, script.policy, 3))
      assert.equal(3, #sim.journal("kyi_wrs_rate"))
    end)
  end)

  describe("reading the log", function()
    it("decodes each waiting record and asks again before each fetch", function()
      sim.log_push { sip = "10.0.0.5", dip = "192.0.2.1", policyId = 7, action = 2, count = 3,
                     note = "block smb", pid = 4321 }
      sim.log_push { pid = 99 }                 -- the other fields: a blocked ssh connection

      local entries, bad = script.read_log(h, 10)

      assert.equal(0, bad)
      assert.equal(2, #entries)
      assert.same({ 4321, 99 }, { entries[1].pid, entries[2].pid })
      assert.same({ "10.0.0.5", "192.0.2.1", 7, 2, 3, "block smb" },
                  { entries[1].sip, entries[1].dip, entries[1].policyId, entries[1].action,
                    entries[1].count, entries[1].note })
      assert.same({ "block ssh", 1007 }, { entries[2].note, entries[2].policyId })
      assert.same({ "kyi_log_available", "kyi_get_log", "kyi_log_available", "kyi_get_log",
                    "kyi_log_available" }, calls())
    end)

    it("counts a record it cannot decode and goes on", function()
      sim.log_push { entry_size = 0 }           -- a record that lies: not decoded
      sim.log_push {}

      local entries, bad = script.read_log(h, 10)

      assert.equal(1, bad)
      assert.equal(1, #entries)
    end)

    it("stops at its limit when the engine always has another record", function()
      sim.set("kyi_log_available", { status = 1 })
      sim.set("kyi_get_log", { status = 0 })       -- the engine's own entry, every time

      local entries = script.read_log(h, 5)

      assert.equal(5, #entries)
      assert.equal(5, #sim.journal("kyi_get_log"))
    end)
  end)

  it("reports a pass over the log and the URL events", function()
    sim.log_push {}
    sim.wrs_event { host = "phish.example", ip = "192.0.2.44" }
    local lines = {}

    script.run(h, function(line) lines[#lines + 1] = line end)

    assert.same({
      "log     policy 1007  action 2  192.168.0.10 -> 10.0.0.5  pid 812  block ssh",
      "url     blocked phish.example                rating 90",
    }, lines)
  end)
end)
