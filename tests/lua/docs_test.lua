-- Every ```lua block of README.md and docs/*.md runs as written, so that an example
-- that drifts from the module fails here. Each block runs in a fresh Lua process, in the
-- source tree, after this frame (the one the docs are written to):
--   kyi = require "kyi"; sim = require "kyisim"; sim.reset(); h = assert(kyi.open())
--   assert = require "luassert"
-- with examples/?.lua and the tree's Lua modules on package.path. A block whose first
-- line is a comment starting "-- not run:" says why it cannot run: it is only compiled.
local H = require "helper"
local source = os.getenv("KYI_SOURCE_DIR") or "."

local FRAME = table.concat({
  'package.path = "examples/?.lua;tools/?.lua;" .. package.path',
  'kyi = require "kyi"',
  'sim = require "kyisim"',
  'sim.reset()',
  'h = assert(kyi.open())',
  'assert = require "luassert"',
}, "; ")

-- The documents, found by name so that a new one is covered without listing it here.
local function documents()
  local paths = { "README.md" }
  local p = assert(io.popen('cd "' .. source .. '" && ls docs/*.md'))
  for path in p:lines() do paths[#paths + 1] = path end
  p:close()
  return paths
end

-- The ```lua blocks of a text: { line = where the block's code starts, code = }.
local function blocks(text)
  local out, line, at = {}, 1, 1
  while true do
    local s, e = text:find("```lua\n", at, true)
    if not s then break end
    local close = text:find("\n```", e, true)
    assert(close, "a ```lua block without its end")
    local _, newlines = text:sub(at, e):gsub("\n", "")
    line = line + newlines
    out[#out + 1] = { line = line, code = text:sub(e + 1, close) }
    at = e + 1
  end
  return out
end

-- Runs code in a fresh process, its lines numbered as in the document; returns whether
-- it ran and what it printed.
local function run(path, line, code)
  local chunk = ("\n"):rep(line - 1) .. code
  local script = os.tmpname()
  local f = assert(io.open(script, "w"))
  f:write(FRAME, "\n", "local chunk = assert((loadstring or load)(", ("%q"):format(chunk),
          ", ", ("%q"):format("@" .. path), "))\n", "chunk()\n")
  f:close()
  local p = assert(io.popen(('cd "%s" && %s "%s" 2>&1; echo "exit $?"'):format(source,
    H.lua_exe, script)))
  local out = p:read("*a")
  p:close()
  os.remove(script)
  local status = out:match("exit (%d+)%s*$")
  return status == "0", out:gsub("exit %d+%s*$", "")
end

describe("the examples of the docs", function()
  local count = 0
  for _, path in ipairs(documents()) do
    for _, b in ipairs(blocks(H.read(source .. "/" .. path))) do
      count = count + 1
      local where = ("%s:%d"):format(path, b.line)
      if b.code:find("^%-%- not run:") then
        it("compile: " .. where, function()
          local chunk, err = H.load(("\n"):rep(b.line - 1) .. b.code, "@" .. path)
          assert.truthy(chunk, err)
        end)
      else
        it("run: " .. where, function()
          local ok, out = run(path, b.line, b.code)
          assert.is_true(ok, ("the example at %s fails:\n%s"):format(where, out))
        end)
      end
    end
  end

  it("are found", function() assert.is_true(count > 20, "blocks found: " .. count) end)

  -- The frame itself: a failing block is reported with its document's line.
  it("report the document and line of a failure", function()
    local ok, out = run("docs/x.md", 7, "assert.equal(1, #sim.journal('kyi_close'))\n")
    assert.is_false(ok)
    assert.truthy(out:find("docs/x.md:7:", 1, true), out)
    assert.is_true((run("docs/x.md", 1, "assert(h and kyi and sim and assert.same)\n")))
  end)
end)
