-- The example agent script (examples/agent_script.lua) replayed from a session recorded
-- on a host: examples/sessions/agent_script.jsonl holds every engine call of one pass of
-- the script, recorded with the recording engine library (docs/recording.md). Replayed
-- in the simulated engine, the pass must make the same calls with the same bytes and
-- get the same answers back, so it prints what it printed on the host.
--
--   LUA_CPATH="build/lua/?.so;;" busted --pattern=_test examples/tests
local examples = debug.getinfo(1, "S").source:match("^@(.*)/tests/[^/]*$") or "examples"
package.path = examples .. "/?.lua;" .. package.path

local sim = require "kyisim"
local script = require "agent_script"

local SESSION = examples .. "/sessions/agent_script.jsonl"

-- Loads the session, then the module afresh: the session starts with the engine's
-- variable definitions, which the module reads when it is loaded.
local function replay(mode)
  sim.reset()
  sim.replay(SESSION, mode)
  package.loaded.kyi = nil
  return require "kyi"
end

describe("the agent script, replayed from a host session", function()
  after_each(function() sim.reset() end)

  it("prints what it printed on the host", function()
    local kyi = replay()
    local h = assert(kyi.open())
    local lines = {}
    script.run(h, function(line) lines[#lines + 1] = line end)
    h:close()
    assert.same({
      "log     policy 1007  action 2  192.168.0.10 -> 10.0.0.5  pid 812  block ssh",
      "log     policy 2001  action 1  10.0.0.7 -> 93.184.216.34  pid 2231  tls inspect",
      "url     passed  www.example.com              rating 10",
      "url     passed  shop.example.net             rating 10",
      "url     blocked malware.example.test         rating 90",
    }, lines)
    assert.same({ calls = 18, matched = 18, remaining = 0, diverged = false }, sim.replay_report())
  end)

  it("notices when the script sends another rating than on the host", function()
    local kyi = replay()
    local h = assert(kyi.open())
    local policy = script.policy.pass_rating
    script.policy.pass_rating = 20
    local _, rated = script.run(h, function() end)
    script.policy.pass_rating = policy
    assert.matches("^replay diverged at call 11: kyi_wrs_rate: rating differs at offset 4",
                   rated[1].err)
    assert.same({ seq = 11, expected = "kyi_wrs_rate", got = "kyi_wrs_rate",
                  detail = "rating differs at offset 4 (expected 0a, got 14)" },
                sim.replay_report().diverged)
    h:close()
  end)
end)
