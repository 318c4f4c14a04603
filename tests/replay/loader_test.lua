-- The session loader (sim/replay.cpp), read through kyisim.replay and tools/kyirec.lua:
-- both give one verdict with one message, hostile files included.
local sim = require "kyisim"
local H = require "helper"

local SOURCE = os.getenv("KYI_SOURCE_DIR")
local TOOL = SOURCE .. "/tools/kyirec.lua"
local EXAMPLE = SOURCE .. "/examples/sessions/agent_script.jsonl"

local function quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

-- Runs kyirec with args; returns its output (stdout and stderr) and whether it exited 0.
local function tool(...)
  local words = {}
  for _, a in ipairs({ ... }) do words[#words + 1] = quote(a) end
  local p = assert(io.popen(H.lua_exe .. " " .. quote(TOOL) .. " " .. table.concat(words, " ") .. " 2>&1"))
  local out = p:read("*a")
  local ok = p:close()
  return out, ok == true
end

local function head(version, secrets)
  return ('{"format":"kyi-session","version":%d,"engine":"x","start":"t"%s}\n'):format(version,
    secrets == false and "" or ',"secrets":"zeroed"')
end
local V1, V2 = head(1), head(2)
local OPEN = '{"seq":1,"call":"kyi_open","ret":1}\n'
local function set_var(fields)
  return ('{"seq":2,"call":"kyi_set_var"%s}\n'):format(fields)
end
local SET_VAR = set_var(',"h":1,"args":{"number":5,"value":1},"ret":0')
local function get_var(area)
  return ('{"seq":2,"call":"kyi_get_var","h":1,"args":{"number":5},"out":{"value_area":"%s"},"ret":0}\n')
    :format(area)
end
local function driver_status(length)
  return ('{"seq":2,"call":"BlpQueryDriverStatus","in":{"length":0},"out":{"block":"","length":%s},"ret":1}\n')
    :format(length)
end

-- Each session with its verdict: "ok, N calls" or the loader's "line N: what" (line 0:
-- the file). The replay and kyirec check must both say it.
local cases = {
  { "a whole session", V1 .. OPEN .. SET_VAR, "ok, 2 calls" },
  { "a header without secrets", head(1, false) .. OPEN, 'line 1: secrets must be "zeroed" or "kept"' },
  { "an unknown header key", V1:gsub("}", ',"x":1}'), "line 1: x: not a key of the header" },
  { "another version", V1:gsub('"version":1', '"version":3'), "line 1: session version 3 is not 1 or 2" },
  { "a record of the wrong size", V1 .. OPEN .. get_var(("00"):rep(9)),
    "line 3: record value_area: 9 bytes where the call's arguments say 8" },
  { "an entry without ret", V1 .. OPEN .. set_var(',"h":1,"args":{"number":5,"value":1}'), "line 3: no result" },
  { "an entry without h", V1 .. OPEN .. set_var(',"args":{"number":5,"value":1},"ret":0'),
    "line 3: handle h is missing" },
  { "a string handle", V1 .. OPEN .. set_var(',"h":"1","args":{"number":5,"value":1},"ret":0'),
    "line 3: handle h: integer expected" },
  { "a string result", V1 .. OPEN .. set_var(',"h":1,"args":{"number":5,"value":1},"ret":"0"'),
    "line 3: result ret: integer expected" },
  { "a missing argument", V1 .. OPEN .. set_var(',"h":1,"args":{"number":5},"ret":0'),
    "line 3: argument value is missing" },
  { "a duplicate key", V1 .. OPEN .. set_var(',"h":1,"h":1,"args":{"number":5,"value":1},"ret":0'),
    "line 3: a key is given twice" },
  { "a raw control byte", V1:gsub('"x"', '"a\1b"'), "line 1: a control byte that is not escaped" },
  { "bytes that are not UTF-8", V1:gsub('"x"', '"a\255b"'), "line 1: a string that is not UTF-8" },
  { "cb on a call without callbacks", V1 .. OPEN:gsub("}", ',"cb":[]}'), "line 2: cb: not a key of kyi_open" },
  { "an unknown key", V1 .. OPEN:gsub("}", ',"x":0}'), "line 2: x: not a key of kyi_open" },
  { "non-hex under an unknown in key",
    V1 .. OPEN .. set_var(',"h":1,"args":{"number":5,"value":1},"in":{"x":"zz"},"ret":0'),
    "line 3: in.x: not a key of kyi_set_var" },
  { "a boolean end", V1 .. OPEN .. '{"end":false}\n', "line 3: true or false where the format has none" },
  { "a number for end", V1 .. OPEN .. '{"end":1}\n', "line 3: end line: end has the wrong type" },
  { "a whole end line", V1 .. OPEN .. '{"end":"size limit","max_bytes":9,"seq":2}\n',
    "ok, 1 calls, ended at size limit" },
  { "a boolean sequence number", V1 .. OPEN:gsub('"seq":1', '"seq":true'),
    "line 2: true or false where the format has none" },
  { "a boolean argument", V1 .. OPEN .. set_var(',"h":1,"args":{"number":true,"value":1},"ret":0'),
    "line 3: true or false where the format has none" },
  { "a result wider than int", V1 .. OPEN .. set_var(',"h":1,"args":{"number":5,"value":1},"ret":4294967296'),
    "line 3: result ret: out of range" },
  { "a 32-bit count past its width",
    V1 .. OPEN .. '{"seq":2,"call":"kyi_list_config","h":1,"in":{"count":4294967301},' ..
    '"out":{"entries":"","count":0},"ret":0}\n', "line 3: count count: out of range" },
  { "a negative unsigned argument", V1 .. OPEN .. set_var(',"h":1,"args":{"number":-1,"value":1},"ret":0'),
    "line 3: argument number: out of range" },
  { "a fraction", V1 .. OPEN .. set_var(',"h":1,"args":{"number":5,"value":1.5},"ret":0'),
    "line 3: numbers are integers" },
  { "a 64-bit count past INT64_MAX", V1 .. OPEN .. driver_status("18446744073709551615"), "ok, 2 calls" },
  { "a count past 64 bits", V1 .. OPEN .. driver_status("18446744073709551616"), "line 3: number out of range" },
  -- format version 2: runs of zeros
  { "a run of zeros in version 1", V1 .. OPEN .. get_var("(8)"),
    "line 3: record value_area: '(' in a version 1 session" },
  { "runs of zeros", V2 .. OPEN .. get_var("01(6)02"), "ok, 2 calls" },
  { "a run that makes the record too long", V2 .. OPEN .. get_var("01(7)02"),
    "line 3: record value_area: 9 bytes where the call's arguments say 8" },
  { "a run of none", V2 .. OPEN .. get_var("(0)(8)"), "line 3: record value_area: bad run of zero bytes at offset 0" },
  { "a leading zero", V2 .. OPEN .. get_var("00(07)"), "line 3: record value_area: bad run of zero bytes at offset 1" },
  { "a signed run", V2 .. OPEN .. get_var("(+8)"), "line 3: record value_area: bad run of zero bytes at offset 0" },
  { "an open run", V2 .. OPEN .. get_var("(8"), "line 3: record value_area: bad run of zero bytes at offset 0" },
  { "a run past the line's bytes", V2 .. OPEN .. get_var("(99999999999999999999999)"),
    "line 3: record value_area: more than 1024 MiB of bytes on one line" },
  { "runs that add up past the line's bytes",
    V2 .. OPEN .. '{"seq":2,"call":"kyi_load_config","h":1,"args":{"length":2147483648},' ..
    '"in":{"bytes":"' .. ("(1073741824)"):rep(2) .. '"},"ret":0}\n',
    "line 3: record bytes: more than 1024 MiB of bytes on one line" },
  -- cut and broken lines
  { "a cut last line", V1 .. OPEN .. SET_VAR:sub(1, 20), "ok, 1 calls" },
  { "a last line cut before its end of line", V1 .. OPEN .. SET_VAR:sub(1, -2), "ok, 1 calls" },
  { "a cut header", V1:sub(1, 30), "line 1: the header is cut off (no end of line)" },
  { "a cut line after the end", V1 .. '{"end":"size limit"}\n{"seq"', "line 3: entry after the end of the session" },
  { "an empty file", "", "line 0: empty session" },
}

describe("the session loader", function()
  before_each(function() H.fresh() end)
  after_each(function() sim.reset() end)

  for _, c in ipairs(cases) do
    it("gives one verdict for " .. c[1], function()
      local path = H.tmpfile(c[2])
      local ok, err = pcall(sim.replay, path)
      local out, exit0 = tool("check", path)
      os.remove(path)
      local line, what = c[3]:match("^line (%d+): (.*)$")
      if not line then
        assert.is_true(ok, err)
        assert.is_true(exit0)
        assert.equal(path .. ": " .. c[3], out:match("^[^\n]*"))
        return
      end
      assert.is_false(ok)
      local text = line == "0" and what or c[3]
      assert.equal("kyisim.replay: " .. text, err)
      assert.is_false(exit0)
      assert.equal(line == "0" and (path .. ": " .. what .. "\n") or (path .. ":" .. line .. ": " .. what .. "\n"), out)
      assert.same({ calls = 0, matched = 0, remaining = 0, diverged = false }, sim.replay_report())
    end)
  end
end)
