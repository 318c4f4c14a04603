-- docs/testing-scripts.md is checked against the simulated engine: every control, builder
-- and key the engine reads from what a test hands it is named in the guide (or, for the
-- session files that replay reads, in docs/recording.md), and the worked example runs.
local H = require "helper"
local source = os.getenv("KYI_SOURCE_DIR") or "."

local read = H.read

local guide = read(source .. "/docs/testing-scripts.md")
local documented = guide .. read(source .. "/docs/recording.md")

local function sim_sources()
  local names = {}
  local p = assert(io.popen('ls "' .. source .. '"/sim/*.cpp'))
  for path in p:lines() do names[#names + 1] = path end
  p:close()
  return names
end

-- Names a test hands to the engine, as the engine's sources read them: controls and
-- builders by their registration, keys by the Value accessors and the small readers
-- that take a key (answers, control arguments, builder fields).
local patterns = {
  { "control", 'Control%s+[%w_]+%(%s*"([%w_]+)"' },
  { "builder", 'Builder%s+[%w_]+%(%s*"([%w_]+)"' },
  { "key", '[%.>]%s*integer_or%(%s*"([%w_]+)"' },
  { "key", '[%.>]%s*bytes_of%(%s*"([%w_]+)"' },
  { "key", '[%.>]%s*list_of%(%s*"([%w_]+)"' },
  { "key", '[%.>]%s*has%(%s*"([%w_]+)"' },
  { "key", '[%.>]%s*get%(%s*"([%w_]+)"' },
  { "key", 'answer_record%([^,]+,%s*"([%w_]+)"' },
  { "key", 'text_arg%([%w_]+,%s*"([%w_]+)"' },
  { "key", 'text_or%([%w_]+,%s*"([%w_]+)"' },
  { "key", 'flag_field%([%w_]+,%s*"([%w_]+)"' },
  { "key", 'port_list%([%w_]+,%s*"([%w_]+)"' },
  { "key", ',%s*f,%s*"([%w_]+)"' },
}

-- A name counts as documented in code form: `name`, `sim.name...` or `name =`.
local function named(name)
  return documented:find("`" .. name .. "`", 1, true) or documented:find("`sim." .. name, 1, true)
    or documented:find("[%s{,(`]" .. name .. " =")
end

describe("the guide", function()
  it("names every control, builder and key that the simulated engine reads", function()
    local missing, seen = {}, {}
    for _, path in ipairs(sim_sources()) do
      local text = read(path):gsub("/%*.-%*/", "")      -- code only, not comments
      for _, p in ipairs(patterns) do
        for name in text:gmatch(p[2]) do
          local what = ("%s `%s` (%s)"):format(p[1], name, path:match("[^/]+$"))
          if not seen[what] and not named(name) then
            missing[#missing + 1] = what
          end
          seen[what] = true
        end
      end
    end
    assert.is_true(next(seen) ~= nil, "no engine source read")
    assert.same({}, missing)
  end)

  -- The worked example is a busted test file: it runs here, where busted collects its
  -- tests (tests/lua/docs_test.lua runs every other block of the docs), and is the
  -- start of the example's own test file.
  local example = guide:match("```lua\n(%-%- not run: a busted test file[^\n]*\n.-)```")
  it("has the worked example, the start of its test file", function()
    assert.truthy(example, "no worked example")
    local file = read(source .. "/examples/tests/agent_script_test.lua")
    local setup = example:match("\n(  before_each%(.-\n  end%)\n)")
    assert.truthy(setup and file:find(setup, 1, true),
      "the worked example's setup differs from examples/tests/agent_script_test.lua")
  end)
  if example then
    package.path = source .. "/examples/?.lua;" .. package.path
    describe("the worked example", H.compile(example, "=guide worked example", _ENV))
  end
end)
