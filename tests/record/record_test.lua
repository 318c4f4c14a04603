-- Recording through record/libkyi.so and replay in the simulated engine.
--
-- Recordings run in processes of their own: lua-record/ holds kyi.so, the recorder as
-- libkyi.so, a copy of the simulated engine as libkyi_real.so and a kyisim.so that
-- steers that copy. Replays run here, in the plain build.
local sim = require "kyisim"
local H = require "helper"

local SOURCE = os.getenv("KYI_SOURCE_DIR")
local BUILD = os.getenv("KYI_BUILD_DIR")
local RECORD_DIR = os.getenv("KYI_RECORD_DIR")
local ENGINE = os.getenv("KYI_RECORD_ENGINE")

local read = H.read

local function lines(path)
  local t = {}
  for l in read(path):gmatch("([^\n]*)\n") do t[#t + 1] = l end
  return t
end

local function quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

-- Runs lua5.2 with args (a list of words) in the recording setup; env is a table of
-- extra variables (false: unset), shell commands run before it. Returns the session
-- path, stdout and stderr.
local function run_recorded(args, env, shell)
  local session = os.tmpname()
  os.remove(session)   -- the recorder creates it
  local err = os.tmpname()
  local vars = { LUA_CPATH = RECORD_DIR .. "/?.so;;", KYI_RECORD_ENGINE = ENGINE,
                 KYI_RECORD_FILE = session }
  for k, v in pairs(env or {}) do vars[k] = v end
  local unset, set = {}, {}
  for k, v in pairs(vars) do
    if v then set[#set + 1] = k .. "=" .. quote(v) else unset[#unset + 1] = "-u " .. k end
  end
  local cmd = { table.concat(unset, " "), table.concat(set, " ") }
  local words = {}
  for _, a in ipairs(args) do words[#words + 1] = quote(a) end
  local p = assert(io.popen((shell or "") .. "env " .. table.concat(cmd, " ") .. " lua5.2 " ..
                            table.concat(words, " ") .. " 2>" .. err))
  local out = p:read("*a")
  p:close()
  local errors = read(err)
  os.remove(err)
  return session, out, errors
end

-- Records a script given as Lua source.
local function record_script(source, env, shell)
  local script = H.tmpfile(source)
  local session, out, errors = run_recorded({ script }, env, shell)
  os.remove(script)
  return session, out, errors
end

local function hex(s) return H.hex(s) end

-- A session's text with its literal runs ('text') and runs of zero bytes ("(N)") written
-- out as hex pairs. Literals first: one may hold "(N)" as text, and no hex holds a quote.
local function pairs_only(text)
  return (text:gsub("'([^']*)'", hex):gsub("%((%d+)%)", function(n) return ("00"):rep(tonumber(n)) end))
end

local SECRETS = [[
  local kyi = require "kyi"
  local h = kyi.open()
  assert(h:ssl_master_secret({ { major = 3, minor = 3, crandom = ("r"):rep(32), libName = "t",
    libVer = "1", secret = { tls12SecretMk = (SECRET):rep(48) } } }))
  h:ssl_response({ lookupKey = ("k"):rep(72) }, (SECRET):rep(20))
  h:close()
]]

local function secrets_script(c) return (SECRETS:gsub("SECRET", ("%q"):format(c))) end

describe("recording", function()
  it("round trip: the example agent replays with the same output and journal", function()
    local driver = SOURCE .. "/tests/record/agent_driver.lua"
    local agent = SOURCE .. "/examples/agent.lua"
    local session, recorded = run_recorded({ driver, agent })
    assert.matches("agent done", recorded)
    local p = assert(io.popen("LUA_CPATH=" .. quote(BUILD .. "/lua/?.so;;") .. " lua5.2 " ..
                              quote(driver) .. " " .. quote(agent) .. " " .. quote(session)))
    local replayed = p:read("*a")
    p:close()
    local summary = replayed:match("\n== replay: [^\n]*\n$")
    assert.matches("diverged false", summary)
    assert.matches(" 0 remaining", summary)
    assert.equal(recorded, replayed:sub(1, #replayed - #summary + 1))
    os.remove(session)
  end)

  it("writes the format line, one entry per call, handles as ordinals", function()
    local session = record_script([[
      local kyi = require "kyi"
      local a, b = kyi.open(), kyi.open_null()
      assert(a:var_set(7, 3))
      b:close(); a:close()
    ]])
    local l = lines(session)
    assert.matches('^{"format":"kyi%-session","version":2,"engine":"[^"]*libkyi_real%.so",' ..
                   '"start":"%d%d%d%d%-%d%d%-%d%dT%d%d:%d%d:%d%dZ","secrets":"zeroed"}$', l[1])
    assert.equal('{"seq":1,"call":"tb_get_filter_var_defs",', l[2]:sub(1, 41))
    assert.equal('{"seq":2,"call":"kyi_open","ret":1}', l[3])
    assert.equal('{"seq":3,"call":"kyi_open_null","ret":2}', l[4])
    assert.equal('{"seq":4,"call":"kyi_set_var","h":1,"args":{"number":7,"value":3},"ret":0}', l[5])
    assert.equal('{"seq":5,"call":"kyi_close","h":2,"ret":0}', l[6])
    assert.equal('{"seq":6,"call":"kyi_close","h":1,"ret":0}', l[7])
    assert.equal(7, #l)
    os.remove(session)
  end)

  it("records data behind pointers, out buffers and counts, and callbacks", function()
    local session = record_script([[
      local sim = require "kyisim"
      local kyi = require "kyi"
      local h = kyi.open()
      sim.push("kyi_get_log", { record = ("L"):rep(288), data = "payload", blocks = { "b1" } })
      assert(h:get_log())
      sim.push("kyi_get_error", { own = "own text" })
      sim.push("kyi_clear_config", { status = -1 })
      h:clear_config()
      assert(h:get_metrics())
      h:close()
    ]])
    local text = pairs_only(read(session))
    local log = text:match('[^\n]*"call":"kyi_get_log"[^\n]*')
    assert.matches('"ptr":{"data":"' .. hex("payload") .. '","block1":"' .. hex("b1") .. '"', log)
    assert.matches('"out":{"log_entry":"[0-9a-f]+","data_length":7}', log)
    -- the pointer fields of the record are written as zeros
    local rec = log:match('"log_entry":"(%x+)"')
    assert.equal(("00"):rep(8), rec:sub(401, 416))
    assert.matches('"call":"kyi_get_error","h":1,"args":{"size":%d+},"out":{"buf":"%x+"},' ..
                   '"ptr":{"text":"' .. hex("own text") .. '"},"ret":"own"}', text)
    assert.matches('"call":"tb_iter_stats","args":{"flag":%d},"in":{"block":"%x+"},"cb":%[%[', text)
    assert.matches('"call":"tb_iter_memory_stats","in":{"block":"%x+"},"cb":%[%[%d+,"%x+",%d+,%[', text)
    os.remove(session)
  end)

  it("writes key material as zeros unless asked, in a file of mode 0600", function()
    for _, keep in ipairs({ false, true }) do
      local session = record_script(secrets_script("m"), { KYI_RECORD_SECRETS = keep and "1" })
      local text = pairs_only(read(session))
      assert.matches(keep and '"secrets":"kept"' or '"secrets":"zeroed"', text)
      local mk, premaster = hex(("m"):rep(48)), hex(("m"):rep(20))
      assert.equal(keep, text:find(mk, 1, true) ~= nil)
      assert.equal(keep, text:find(premaster, 1, true) ~= nil)
      -- the client random is no secret
      assert.truthy(text:find(hex(("r"):rep(32)), 1, true))
      local p = io.popen("stat -c %a " .. quote(session))
      assert.equal("600", p:read("*l"))
      p:close()
      os.remove(session)
    end
  end)

  it("masks the secrets of a call that failed whole, keeps the results of one that succeeded", function()
    -- a failing engine writes no results: the first 8 bytes of each secret stay in the record
    local script = [[
      local sim = require "kyisim"
      local h = require("kyi").open()
      sim.push("kyi_ssl_master_secret", STATUS)
      print(h:ssl_master_secret({ { major = 3, minor = MINOR, crandom = ("r"):rep(32),
        secret = { KEY = ("\154"):rep(LENGTH) } } }))
    ]]
    for _, c in ipairs({ { 3, "tls12SecretMk", 48 }, { 4, "tls13SecretCets", 32 } }) do
      for _, fails in ipairs({ true, false }) do
        local source = script:gsub("STATUS", fails and "{ status = -1 }" or "{ results = { { code = 7, conncnt = 9 } } }")
          :gsub("MINOR", c[1]):gsub("KEY", c[2]):gsub("LENGTH", c[3])
        local session, out = record_script(source)
        assert.matches(fails and "^nil" or "^true", out)
        local line = pairs_only(read(session)):match('[^\n]*"kyi_ssl_master_secret"[^\n]*')
        os.remove(session)
        assert.is_nil(line:find("9a9a", 1, true), line)
        local record = line:match('"out":{"record":"(%x+)"')
        -- the entry's secret area starts at 8 + 68: result code, connection count
        assert.equal(fails and ("00"):rep(8) or "0700000009000000", record:sub(2 * 76 + 1, 2 * 84))
      end
    end
  end)

  it("masks addresses in their own record only: data, blocks and texts are whole", function()
    local session = record_script([[
      local sim = require "kyisim"
      local h = require("kyi").open()
      sim.push("kyi_get_log", { record = ("L"):rep(288), data = ("\255"):rep(1224),
                                blocks = { ("\1"):rep(300), ("\2"):rep(250), "", ("\4"):rep(280), ("\5"):rep(290) } })
      assert(h:get_log())
      sim.push("kyi_get_version", { revision = ("\6"):rep(120) })
      assert(h:version())
    ]])
    local text = pairs_only(read(session))
    os.remove(session)
    local log = text:match('[^\n]*"call":"kyi_get_log"[^\n]*')
    assert.truthy(log:find('"data":"' .. ("ff"):rep(1224) .. '"', 1, true))
    for i, n in ipairs({ 300, 250, 0, 280, 290 }) do
      assert.truthy(log:find(('"block%d":"%s"'):format(i, ("%02x"):format(i):rep(n)), 1, true), "block" .. i)
    end
    local entry = log:match('"log_entry":"(%x+)"')
    for _, at in ipairs({ 200, 216, 232, 256, 272 }) do
      assert.equal(("00"):rep(8), entry:sub(2 * at + 1, 2 * at + 16))
    end
    local version = text:match('[^\n]*"call":"kyi_get_version"[^\n]*')
    assert.truthy(version:find('"revision":"' .. ("06"):rep(120) .. '"', 1, true))
    assert.equal(("00"):rep(8), version:match('"record":"(%x+)"'):sub(209, 224))
  end)

  it("writes runs of zero bytes and of printable bytes compactly; version 1 as hex pairs only", function()
    -- three zeros and four printable bytes are the shortest runs; quotes, backslashes and
    -- other bytes stay pairs; a literal may hold what looks like a run; a text that starts
    -- where the writer's first 4 KiB piece ends is one run all the same
    for _, t in ipairs({
      { "\0a\0\0b\0\0\0c" .. ("\0"):rep(8180) .. "\1" .. ("\0"):rep(4) ..
          "abc\0abcd\1x(3)y\"q\\r'sss\255GET /",
        "0061000062(3)63(8180)01(4)61626300'abcd'01'x(3)y'22715c7227737373ff'GET /'" },
      { ("\1"):rep(4095) .. "abcdefgh", ("01"):rep(4095) .. "'abcdefgh'" },
    }) do
      local script = ('assert(require("kyi").open():load_config(%q))'):format(t[1])
      for _, c in ipairs({ { false, 2, t[2] }, { "1", 1, pairs_only(t[2]) } }) do
        local session = record_script(script, { KYI_RECORD_VERSION = c[1] })
        local text = read(session)
        os.remove(session)
        assert.matches('^{"format":"kyi%-session","version":' .. c[2] .. ',', text)
        assert.truthy(text:find('"in":{"bytes":"' .. c[3] .. '"}', 1, true), text:sub(1, 300))
      end
    end
  end)

  it("replays every byte it wrote compactly, across the writer's 4 KiB pieces", function()
    -- runs of every kind of every length, some longer than a piece, some across its end
    local t, seed = {}, 7
    local function rand(n) seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n end
    for _ = 1, 400 do
      local kind, n = rand(3), rand(9) == 0 and 3000 + rand(6000) or 1 + rand(12)
      if kind == 0 then t[#t + 1] = ("\0"):rep(n)
      elseif kind == 1 then t[#t + 1] = (rand(2) == 0 and "GET /a(1)? x" or "ab'c"):rep(n):sub(1, n)
      else for _ = 1, n do t[#t + 1] = string.char(rand(256)) end end
    end
    local bytes = table.concat(t)
    local script = ('assert(require("kyi").open():load_config(%q))'):format(bytes)
    local session = record_script(script)
    H.fresh()
    package.loaded.kyi = nil   -- the session starts with the variable definitions of the load
    sim.replay(session)
    local ok, err = pcall(assert(load(script)))
    os.remove(session)
    assert.is_true(ok, err)
    local r = sim.replay_report()
    assert.is_false(r.diverged)
    assert.equal(r.calls, r.matched)
    sim.reset()
  end)

  it("refuses a wrong variable with one line before any file is made, and forwards", function()
    local cases = {
      { "KYI_RECORD_MAX_BYTES", " -1", "KYI_RECORD_MAX_BYTES is not a number of bytes (digits only)" },
      { "KYI_RECORD_MAX_BYTES", "-1" }, { "KYI_RECORD_MAX_BYTES", " -18446744073709547616" },
      { "KYI_RECORD_MAX_BYTES", "+4000" }, { "KYI_RECORD_MAX_BYTES", "4000 " },
      { "KYI_RECORD_MAX_BYTES", "" }, { "KYI_RECORD_MAX_BYTES", "4e3" },
      { "KYI_RECORD_MAX_BYTES", "18446744073709551616" },
      { "KYI_RECORD_MAX_BYTES", "100", "KYI_RECORD_MAX_BYTES is below the %d+ bytes a session needs" },
      { "KYI_RECORD_VERSION", "3", "KYI_RECORD_VERSION is neither 1 nor 2" },
    }
    local why
    for _, c in ipairs(cases) do
      why = c[3] or why
      local session, out, errors = record_script('print(require("kyi").open():var_set(1, 1))', { [c[1]] = c[2] })
      assert.equal("true\n", out)
      assert.matches("^kyi recorder: " .. why:gsub("[%(%)]", "%%%0") .. "; calls are not recorded\n$", errors)
      assert.is_nil(io.open(session), c[2])
    end
  end)

  it("refuses a session file that exists", function()
    local session = os.tmpname()   -- exists, empty
    local _, out, errors = run_recorded({ "-e", "print(require('kyi').open() ~= nil)" },
                                        { KYI_RECORD_FILE = session })
    assert.equal("true\n", out)
    assert.matches("cannot create .*File exists; calls are not recorded", errors)
    assert.equal("", read(session))
    os.remove(session)
  end)

  it("ends at the size limit with a last line that says so, and keeps forwarding", function()
    local session, out = record_script([[
      local kyi = require "kyi"
      local h = kyi.open()
      for i = 1, 200 do assert(h:var_set(i, i)) end
      print(h:var_get(1))
      h:close()
    ]], { KYI_RECORD_MAX_BYTES = "4000" })
    assert.equal("1\n", out)
    local text = read(session)
    assert.is_true(#text <= 4000)
    local l = lines(session)
    assert.matches('^{"end":"size limit","max_bytes":4000,"seq":%d+}$', l[#l])
    os.remove(session)
  end)

  it("ends at a failed write with the last whole line, and keeps forwarding", function()
    -- files of at most 8 blocks of 512 bytes; writes past it fail with EFBIG
    local session, out, errors = record_script([[
      local kyi = require "kyi"
      local h = kyi.open()
      for i = 1, 200 do assert(h:var_set(i, i)) end
      print(h:var_get(1))
      h:close()
    ]], nil, "ulimit -f 8; trap '' XFSZ; ")
    assert.equal("1\n", out)
    assert.matches("^kyi recorder: cannot write to the session: File too large; recording ends\n$", errors)
    local text = read(session)
    assert.is_true(#text > 3000 and #text <= 4096)
    assert.equal("\n", text:sub(-1))
    local l = lines(session)
    for i = 2, #l do assert.matches('^{"seq":' .. (i - 1) .. ',"call":"[%w_]+".*}$', l[i]) end
    os.remove(session)
  end)

  it("fails every call the engine's way when the library is missing or incomplete", function()
    local p = assert(io.popen("ldd \"$(command -v lua5.2)\""))
    local libc = p:read("*a"):match("libc%.so%.6 => (%S+)")
    p:close()
    local copy = os.tmpname()
    assert(os.execute("cp " .. quote(RECORD_DIR .. "/libkyi.so") .. " " .. quote(copy)))
    local cases = {
      { false, "KYI_RECORD_ENGINE names no engine library" },
      { "/nonexistent/libkyi.so", "cannot load /nonexistent/libkyi.so" },
      { libc, libc .. " lacks kyi_open" },   -- loads, but is no engine
      { "libkyi.so", "KYI_RECORD_ENGINE must be the full path of the engine library, not 'libkyi.so'" },
      { "./libkyi_real.so", "KYI_RECORD_ENGINE must be the full path of the engine library, not './libkyi_real.so'" },
      { RECORD_DIR .. "/libkyi.so", RECORD_DIR .. "/libkyi.so is a recording library, not the engine" },
      -- a copy of the recorder under another name is no engine either
      { copy, copy .. " is a recording library, not the engine" },
    }
    local probe = [[
      local kyi = require "kyi"
      print(kyi.open())
      print(kyi.blp_get_failure_count())
    ]]
    for _, c in ipairs(cases) do
      local session, out, errors = record_script(probe, { KYI_RECORD_ENGINE = c[1] })
      local first = out:match("^[^\n]*")
      -- the text comes back in the engine's 100-byte error buffer: a long path is cut
      -- there, and the whole message goes to standard error
      assert.equal(("nil\tkyi recorder: " .. c[2]):sub(1, 4 + 99), first:sub(1, math.min(#c[2] + 18, 4 + 99)))
      assert.matches("^false", out:match("\n([^\n]*)"))
      local _, n = errors:gsub("\n", "")
      assert.equal(1, n)
      assert.matches("^kyi recorder: " .. c[2]:gsub("%p", "%%%0"), errors)
      assert.is_nil(io.open(session))
    end
    os.remove(copy)
  end)
end)

-- ---- replay ----

-- The script whose session the replay tests start from, and its variants.
local BASE = [[
  local kyi = require "kyi"
  local h = kyi.open()
  assert(h:var_set(5, 1))
  assert(h:load_config("abcdefgh"))
  assert(h:log_available() ~= nil)
  h:close()
]]

describe("replay", function()
  local session
  setup(function() session = record_script(BASE) end)
  teardown(function() os.remove(session) end)
  before_each(function() H.fresh() end)
  after_each(function() sim.reset() end)

  -- Replays the session under source; returns the script's error (or nil) and the report.
  local function replay(source, mode)
    sim.replay(session, mode)
    local ok, err = pcall(assert(load(source)))
    return not ok and tostring(err) or nil, sim.replay_report()
  end

  local function run(source, mode)
    package.loaded.kyi = nil   -- the session starts with the variable definitions of the load
    return replay(source, mode)
  end

  it("answers the same script from the session, with the same journal", function()
    local err, r = run(BASE)
    assert.is_nil(err)
    assert.same({ calls = 6, matched = 6, remaining = 0, diverged = false }, r)
    assert.equal("abcdefgh", H.only(sim, "kyi_load_config").bytes)
  end)

  local cases = {
    { "a call removed", BASE:gsub("assert%(h:var_set%(5, 1%)%)", ""),
      "replay diverged at call 3: expected kyi_set_var, got kyi_load_config",
      { seq = 3, expected = "kyi_set_var", got = "kyi_load_config", detail = "" } },
    { "a record changed", BASE:gsub("abcdefgh", "abcXefgh"),
      "replay diverged at call 4: kyi_load_config: bytes differs at offset 3 " ..
        "(expected 64, got 58)" },
    { "an argument changed", BASE:gsub("var_set%(5, 1%)", "var_set(5, 2)"),
      "replay diverged at call 3: kyi_set_var: argument value is 2, expected 1" },
    { "a call added at the end", BASE .. "\nassert(require('kyi').open())",
      "replay diverged at call 7: expected end of session, got kyi_open" },
  }
  for _, c in ipairs(cases) do
    it("strict: catches " .. c[1], function()
      local err, r = run(c[2])
      assert.truthy(err and err:find(c[3], 1, true), err)
      assert.equal(c[4] and c[4].seq or tonumber(c[3]:match("call (%d+)")), r.diverged.seq)
      if c[4] then assert.same(c[4], r.diverged) end
    end)
  end

  it("stops at a divergence: later calls fail with the same text and are counted", function()
    run((BASE:gsub("abcdefgh", "x"):gsub("assert%(h:load_config", "print(h:load_config")))
    local before = sim.replay_report()
    local kyi = require "kyi"
    local h, err = kyi.open()
    assert.is_nil(h)
    assert.matches("^replay diverged at call 4: kyi_load_config: bytes has 1 bytes, expected 8", err)
    -- the script's six calls at least (and the error texts it read), then this open
    local r = sim.replay_report()
    assert.is_true(before.calls >= 6)
    assert.is_true(r.calls > before.calls)
    assert.equal(3, r.matched)
    assert.equal(4, r.diverged.seq)
  end)

  it("calls mode tolerates another order between names; strict mode does not", function()
    local swapped = BASE:gsub('(assert%(h:var_set%(5, 1%)%))\n(%s*)(assert%(h:load_config%("abcdefgh"%)%))',
                              "%3\n%2%1")
    assert.not_equal(BASE, swapped)
    local err, r = run(swapped, "calls")
    assert.is_nil(err)
    assert.same({ calls = 6, matched = 6, remaining = 0, diverged = false }, r)
    sim.reset()
    err = run(swapped, "strict")
    assert.matches("expected kyi_set_var, got kyi_load_config", err)
  end)

  it("ends with kyisim.reset()", function()
    run(BASE)
    sim.reset()
    local h = require("kyi").open()
    assert.truthy(h:var_set(1, 1))
    assert.same({ calls = 0, matched = 0, remaining = 0, diverged = false }, sim.replay_report())
    h:close()
  end)

  it("compares zeroed secrets equal to any secret of their length", function()
    local s = record_script(secrets_script("m"))
    sim.replay(s)
    package.loaded.kyi = nil
    local ok, err = pcall(assert(load(secrets_script("z"))))
    assert.is_true(ok, err)
    assert.is_false(sim.replay_report().diverged)
    os.remove(s)
  end)
end)

describe("hostile sessions", function()
  before_each(function() sim.reset() end)
  after_each(function() sim.reset() end)

  local HEAD = '{"format":"kyi-session","version":1,"engine":"x","start":"t","secrets":"zeroed"}\n'
  local function keys(n)
    local t = {}
    for i = 1, n do t[i] = (',"k%d":0'):format(i) end
    return table.concat(t)
  end
  local cases = {
    { "no format line", '{"seq":1}\n', "line 1: not a kyi session" },
    { "another version", HEAD:gsub('"version":1', '"version":3'), "line 1: session version 3 is not 1 or 2" },
    { "a cut object", HEAD .. '{"seq":1,"call":"kyi_open","ret":1\n', "line 2: ',' or '}' was expected" },
    { "an unknown call", HEAD .. '{"seq":1,"call":"kyi_reboot","ret":0}\n', "line 2: unknown call 'kyi_reboot'" },
    { "a wrong sequence", HEAD .. '{"seq":2,"call":"kyi_open","ret":1}\n', "line 2: sequence number 1 expected" },
    { "a wrong type", HEAD .. '{"seq":1,"call":"kyi_open","ret":"one"}\n', "line 2: result: handle ordinal" },
    { "a string for an argument", HEAD .. '{"seq":1,"call":"kyi_set_var","h":1,"args":{"number":"1","value":1},"ret":0}\n',
      "line 2: argument number: integer expected" },
    { "bad hex", HEAD .. '{"seq":1,"call":"kyi_load_config","h":1,"args":{"length":2},"in":{"bytes":"zz00"},"ret":0}\n',
      "line 2: record bytes: bad hex at offset 0" },
    { "uppercase hex", HEAD .. '{"seq":1,"call":"kyi_load_config","h":1,"args":{"length":1},"in":{"bytes":"AB"},"ret":0}\n',
      "bad hex" },
    { "huge hex for a small record", HEAD .. '{"seq":1,"call":"kyi_get_var","h":1,"args":{"number":1},"out":{"value_area":"' ..
      ("00"):rep(100000) .. '"},"ret":0}\n', "line 2: record value_area: 100000 bytes where the call's arguments say 8" },
    { "a count that disagrees with the bytes", HEAD .. '{"seq":1,"call":"kyi_get_ssl_request","h":1,"out":{"request":"' ..
      ("00"):rep(96) .. '","data_length":10},"ptr":{"data":"0102"},"ret":0}\n',
      "line 2: pointer data: 2 bytes where the call's arguments say 10" },
    { "a block length that disagrees", HEAD .. '{"seq":1,"call":"kyi_get_log","h":1,"out":{"log_entry":"' ..
      ("00"):rep(288) .. '","data_length":0},"ptr":{"data":"","block1":"01","block2":null,"block3":null,' ..
      '"block4":null,"block5":null},"ret":0}\n', "line 2: pointer block1: 1 bytes where the call's arguments say 0" },
    { "an error offset past the buffer", HEAD .. '{"seq":1,"call":"kyi_default_get_error","args":{"size":2},' ..
      '"out":{"buf":"0000"},"ret":2}\n', "line 2: result: offset past the buffer" },
    { "a deep nesting", HEAD .. '{"seq":1,"call":"kyi_open","x":' .. ("["):rep(50) .. ("]"):rep(50) .. ',"ret":1}\n',
      "nested too deeply" },
    { "an entry after the end", HEAD .. '{"end":"size limit"}\n{"seq":1,"call":"kyi_open","ret":1}\n',
      "line 3: entry after the end" },
    { "a bad callback", HEAD .. '{"seq":1,"call":"tb_iter_stats","in":{"block":"' .. ("00"):rep(6408) ..
      '"},"args":{"flag":1},"cb":[["41"]]}\n', "line 2: cb: a list of 2 expected" },
    { "a number out of range", HEAD .. '{"seq":1,"call":"kyi_open","ret":99999999999999999999999}\n',
      "number out of range" },
    -- (a last digit g was taken as 99: the character "c")
    { "a \\u escape with a bad digit", HEAD:gsub('"x"', '"\\u000g"'), "line 1: bad \\u escape" },
    { "an object of many keys", HEAD .. '{"seq":1,"call":"kyi_open","ret":1' .. keys(60000) .. '}\n',
      "line 2: too many keys in an object" },
    { "a long list", HEAD .. '{"seq":1,"call":"kyi_open","x":[' .. ("0,"):rep(20000) .. '0],"ret":1}\n',
      "line 2: too many items in a list" },
    { "a line of many values", HEAD .. '{"seq":1,"call":"kyi_open","x":[' ..
      ("[" .. ("0,"):rep(999) .. "0],"):rep(70) .. '0],"ret":1}\n', "line 2: more than 65536 values on one line" },
  }
  for _, c in ipairs(cases) do
    it("refuses " .. c[1] .. " with a clear error", function()
      local path = H.tmpfile(c[2])
      local ok, err = pcall(sim.replay, path)
      os.remove(path)
      assert.is_false(ok)
      assert.truthy(tostring(err):find(c[3], 1, true), err)
      assert.same({ calls = 0, matched = 0, remaining = 0, diverged = false }, sim.replay_report())
    end)
  end

  -- A record or count the session has as null while the caller hands one is zeroed:
  -- what the simulated engine left there (here a data length of 5000) must not stay
  -- beside the session's data (0 bytes, in guarded memory).
  it("zeroes outputs that are null in the session", function()
    local kyi = require "kyi"
    local log = '{"seq":2,"call":"kyi_get_log","h":1,"out":{"log_entry":LOG,"data_length":LENGTH},' ..
      '"ptr":{"data":"","block1":null,"block2":null,"block3":null,"block4":null,"block5":null},"ret":0}\n'
    local cases = {
      { "00", ("00"):rep(288), "null" },
      { "00", "null", "0" },
    }
    for _, c in ipairs(cases) do
      sim.reset()
      sim.log_push { data = ("x"):rep(5000), blocks = { ("b"):rep(3000) } }
      local text = HEAD .. '{"seq":1,"call":"kyi_open","ret":1}\n' ..
        log:gsub("LOG", c[2] == "null" and "null" or '"' .. c[2] .. '"'):gsub("LENGTH", c[3])
      local path = H.tmpfile(text)
      sim.replay(path)
      os.remove(path)
      local h = assert(kyi.open())
      local record, data = h:get_log()
      assert.equal(288, #record)
      assert.equal(("\0"):rep(288), record)
      assert.equal("", data or "")
      assert.same({ calls = 2, matched = 2, remaining = 0, diverged = false }, sim.replay_report())
    end
  end)

  it("refuses a missing file and an unknown mode", function()
    assert.has_error(function() sim.replay("/nonexistent/session") end)
    local path = H.tmpfile(HEAD)
    assert.has_error(function() sim.replay(path, "loose") end)
    assert.is_true(sim.replay(path))
    os.remove(path)
  end)
end)

describe("kyirec.lua", function()
  local TOOL = SOURCE .. "/tools/kyirec.lua"
  local session
  setup(function() session = record_script(BASE) end)
  teardown(function() os.remove(session) end)

  local function tool(...)
    local words = {}
    for _, a in ipairs({ ... }) do words[#words + 1] = quote(a) end
    local p = assert(io.popen("lua5.2 " .. quote(TOOL) .. " " .. table.concat(words, " ") .. " 2>&1"))
    local out = p:read("*a")
    local ok = p:close()
    return out, ok == true
  end

  it("show prints one line per call, --bytes the records", function()
    local out, ok = tool("show", session)
    assert.is_true(ok)
    local l = {}
    for line in out:gmatch("[^\n]+") do l[#l + 1] = line end
    assert.matches("^session of .*libkyi_real%.so, started .*, secrets zeroed$", l[1])
    assert.equal(7, #l)
    assert.matches("^%s+4  kyi_load_config%s+h=1%s+ret=0%s+in=8%s+out=0$", l[5])
    out = tool("show", "--bytes", session)
    assert.matches("in%.bytes %(8 bytes%)\n%s+0000  61 62 63 64 65 66 67 68", out)
  end)

  it("check accepts a session and says where a broken one is broken", function()
    local out, ok = tool("check", session)
    assert.is_true(ok)
    assert.equal(session .. ": ok, 6 calls\n", out)
    local text = read(session)
    local cases = {
      { (text:gsub("'abcdefgh'", "'abcdefgh")), ":5: record bytes: bad literal run at offset 0" },
      { (text:gsub('"kyi_set_var"', '"kyi_set_vars"')), ":4: unknown call 'kyi_set_vars'" },
      { (text:gsub('"seq":3', '"seq":9')), ":4: sequence number 3 expected" },
      { (text:gsub('"ret":0}', '"ret":0', 1)), ":4: ',' or '}' was expected" },
    }
    for _, c in ipairs(cases) do
      local path = H.tmpfile(c[1])
      out, ok = tool("check", path)
      os.remove(path)
      assert.is_false(ok)
      assert.truthy(out:find(path .. c[2], 1, true), out)
    end
  end)
end)
