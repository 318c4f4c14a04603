-- The session loader (sim/replay.cpp), read through kyisim.replay and tools/kyirec.lua:
-- both give one verdict with one message, hostile files included.
local sim = require "kyisim"
local H = require "helper"
require "kyi"   -- loaded once: the sessions here start with kyi_open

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
  { "a \\u escape past one byte", V1:gsub('"x"', '"\\u0100"'),
    "line 1: a character past one byte (U+0100 or above) in a string" },
  { "a character past one byte", V1:gsub('"x"', '"\196\128"'),
    "line 1: a character past one byte (U+0100 or above) in a string" },
  { "a UTF-8 lead byte that ends the line", '{"format":"\240\n', "line 1: a string that is not UTF-8" },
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
  -- format version 2: literal runs
  { "a literal run in version 1", V1 .. OPEN .. get_var("'abcdefgh'"),
    "line 3: record value_area: ' in a version 1 session" },
  { "literal runs", V2 .. OPEN .. get_var("'a(1)'(2)'cd'"), "ok, 2 calls" },
  { "an empty literal run", V2 .. OPEN .. get_var("''(8)"), "line 3: record value_area: bad literal run at offset 0" },
  { "an open literal run", V2 .. OPEN .. get_var("(4)'abcd"), "line 3: record value_area: bad literal run at offset 4" },
  { "a control byte in a literal run", V2 .. OPEN .. get_var("'abc\\u0001defg'"),
    "line 3: record value_area: bad literal run at offset 0" },
  { "a byte past 0x7e in a literal run", V2 .. OPEN .. get_var("'abc\\u0080defg'"),
    "line 3: record value_area: bad literal run at offset 0" },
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

  it("reads a \\u00XX escape as the one byte the recorder wrote", function()
    local path = H.tmpfile(V1:gsub('"x"', '"/opt/\\u00e9\\u007f"') .. OPEN)
    local s = assert(sim.session(path))
    os.remove(path)
    assert.equal("/opt/\233\127", s:info().engine)
    s:close()
    s:close()
    assert.has_error(function() s:info() end, "kyisim: the session is closed")
  end)
end)

describe("replaying", function()
  before_each(function() H.fresh() end)
  after_each(function() sim.reset() end)

  local function replay(text)
    local path = H.tmpfile(text)
    local r = H.pack(sim.replay(path))
    os.remove(path)
    return H.unpack(r, 1, r.n)
  end

  it("a cut session: its whole entries, then a divergence that names the cut", function()
    local ok, note = replay(V1 .. OPEN .. SET_VAR .. '{"seq":3,"call":"kyi_close","h":1,"re')
    assert.is_true(ok)
    assert.equal("kyisim.replay: line 4: the last line is cut off (no end of line): it is left out, " ..
      "the entries before it are whole", note)
    local h = assert(require("kyi").open())
    assert.is_true(h:var_set(5, 1))
    local set, err = h:var_set(5, 1)
    assert.is_nil(set)
    assert.equal("replay diverged at call 3: expected end of session (cut off at line 4), got kyi_set_var", err)
    local r = sim.replay_report()
    assert.equal(4, r.cut)
    assert.same({ 3, 2, 0 }, { r.diverged.seq, r.matched, r.remaining })
  end)

  it("a whole session has no cut", function()
    assert.same({ true }, { replay(V1 .. OPEN) })
    assert.is_nil(sim.replay_report().cut)
  end)

  -- Runs stand for the bytes handed in (compared) and handed back (written).
  it("version 2: runs of zeros and literal runs are bytes handed in and back", function()
    local trace = '{"seq":%d,"call":"kyi_%s_trace_config","h":1,"%s":{"trace":"%s"},"ret":0}\n'
    local ok = replay(V2 .. OPEN .. trace:format(2, "set", "in", "'hi'(1022)") ..
      trace:format(3, "get", "out", "'o'(1)6b(1021)"))
    assert.is_true(ok)
    local h = assert(require("kyi").open())
    assert.is_true(h:set_trace("hi"))
    assert.equal("o", h:get_trace())
    assert.same({ calls = 3, matched = 3, remaining = 0, diverged = false }, sim.replay_report())
    assert.equal("hi" .. ("\0"):rep(1022), H.only(sim, "kyi_set_trace_config").record)
  end)
end)

describe("kyirec", function()
  it("shows a session, one line per call, --bytes the records", function()
    local out, ok = tool("show", EXAMPLE)
    assert.is_true(ok, out)
    local l = {}
    for line in out:gmatch("[^\n]+") do l[#l + 1] = line end
    assert.equal("session of /opt/agent/lib/libkyi.so, started 2026-12-24T21:13:30Z, secrets zeroed", l[1])
    assert.equal(19, #l)
    assert.matches("^%s+2  kyi_open%s+ret=1%s+in=0%s+out=0$", l[3])
    out = tool("show", "--bytes", EXAMPLE)
    assert.matches("out%.log_entry %(288 bytes%)\n%s+0000  00 00", out)
    -- a stretch of zero rows is one "*"
    local path = H.tmpfile(V2 .. OPEN .. '{"seq":2,"call":"kyi_get_trace_config","h":1,' ..
      '"out":{"trace":"6869(1021)ff"},"ret":0}\n')
    out, ok = tool("show", "--bytes", path)
    os.remove(path)
    assert.is_true(ok)
    assert.matches("out%.trace %(1024 bytes%)\n%s+0000  68 69 00 [0 ]+\n%s+%*\n%s+03f0  00 [0 ]+ff \n$", out)
  end)

  it("check prints a cut line and exits 0", function()
    local path = H.tmpfile(V1 .. OPEN .. SET_VAR:sub(1, 10))
    local out, ok = tool("check", path)
    os.remove(path)
    assert.is_true(ok)
    assert.equal(path .. ": ok, 1 calls\n" .. path .. ":3: the last line is cut off (no end of line): " ..
      "it is left out, the entries before it are whole\n", out)
  end)

  -- Mutants of the example session: whatever is wrong, kyirec says where (or takes it)
  -- and never dies with a Lua error; the replay agrees.
  it("answers every mutant with the loader's verdict", function()
    local text = H.read(EXAMPLE)
    local seed = 23
    local function rand(n)
      seed = (seed * 1103515245 + 12345) % 2147483648
      return seed % n + 1
    end
    local bytes = { "\0", "\1", "\n", '"', "{", "}", "[", "]", ",", ":", "-", "0", "9", "(", "t", "\255" }
    for _ = 1, 60 do
      local at, m = rand(#text), text
      local kind = rand(3)
      if kind == 1 then m = text:sub(1, at - 1) .. bytes[rand(#bytes)] .. text:sub(at + 1)
      elseif kind == 2 then m = text:sub(1, at - 1) .. text:sub(at + rand(40))
      else m = text:sub(1, at) end
      local path = H.tmpfile(m)
      local out, ok = tool("check", path)
      local loaded, err = pcall(sim.replay, path)
      sim.reset()
      os.remove(path)
      local esc = path:gsub("%p", "%%%0")
      assert.is_truthy(out:match("^" .. esc .. ": ok, %d+ calls") or out:match("^" .. esc .. ":%d+: [^\n]+\n$"), out)
      assert.equal(ok, loaded, out)
      if not ok then
        local line, what = out:match("^[^\n]-:(%d+): ([^\n]+)")
        assert.equal(("kyisim.replay: line %s: %s"):format(line, what), err)
      end
    end
  end)
end)

-- Peak memory of a process that loads a session, past that of one that loads none: at
-- most four times the file, for many small entries and for one long line alike (written
-- out byte for byte: a run of zeros of version 2 decodes to its whole length).
-- (Not under the sanitizers, whose allocator keeps freed memory.)
describe("a loaded session's memory", function()
  local sanitized = (os.getenv("LD_PRELOAD") or ""):find("asan") ~= nil
  local SIZE = 24 * 1000 * 1000

  local function peak(path)
    local child = H.tmpfile([[
      local sim = require "kyisim"
      if arg[1] ~= "" then assert(sim.session(arg[1])) end
      io.write(io.open("/proc/self/status"):read("*a"):match("VmHWM:%s*(%d+)"))
    ]])
    local p = assert(io.popen(H.lua_exe .. " " .. child .. " " .. quote(path)))
    local kb = tonumber(p:read("*a"))
    p:close()
    os.remove(child)
    return kb * 1024
  end

  local function session(write)
    local path = os.tmpname()
    local f = assert(io.open(path, "wb"))
    f:write(V2, OPEN)
    write(f)
    local size = f:seek("end")
    f:close()
    return path, size
  end

  local files = {
    { "many small entries", function(f)
      local line = '{"seq":%d,"call":"kyi_set_var","h":1,"args":{"number":0,"value":0},"ret":0}\n'
      local seq, written, t = 2, 0, {}
      while written < SIZE do
        for _ = 1, 1000 do
          t[#t + 1] = line:format(seq)
          seq = seq + 1
        end
        local chunk = table.concat(t)
        t = {}
        f:write(chunk)
        written = written + #chunk
      end
    end },
    { "one long line", function(f)
      local n = SIZE / 2
      f:write(('{"seq":2,"call":"kyi_load_config","h":1,"args":{"length":%d},"in":{"bytes":"'):format(n))
      local chunk = ("a5"):rep(1000000)
      for _ = 1, n / 1000000 do f:write(chunk) end
      f:write('"},"ret":0}\n')
    end },
  }
  for _, c in ipairs(files) do
    (sanitized and pending or it)("stays below four times the file for " .. c[1], function()
      local path, size = session(c[2])
      local used = peak(path) - peak("")
      os.remove(path)
      assert.is_true(used < 4 * size, ("%d bytes for a file of %d"):format(used, size))
    end)
  end
end)
