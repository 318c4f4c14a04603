-- kyi.export and tools/kyi-export.lua against the simulated engine: every text that
-- export.metrics writes passes `promtool check metrics`, the numbers are the module's
-- exactly, textfiles are replaced whole, and each JSON line reads back (through
-- lua-cjson) as logparse's table of its record.
local src = assert(os.getenv("KYI_SOURCE_DIR"), "KYI_SOURCE_DIR must name the source tree")
package.path = src .. "/?.lua;" .. package.path   -- the tree's kyi/export.lua

local kyi = require "kyi"
local sim = require "kyisim"
local export = require "kyi.export"
local lua_exe = os.getenv("KYI_LUA_EXE") or "lua5.2"
local has_cjson, cjson = pcall(require, "cjson")
local unpack = table.unpack or unpack

local function shell_quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

-- Runs a shell command; its exit status and standard output. A sanitizer build
-- preloads its runtime into this interpreter, which the tools run here have no use for
-- (and whose leak reports would be their exit status); cli() hands it on to the
-- interpreters that load kyi.so.
local preload = os.getenv("LD_PRELOAD")
local function run(cmd)
  local p = assert(io.popen("unset LD_PRELOAD; " .. cmd .. "; echo \"exit:$?\""))
  local out = p:read("*a")
  p:close()
  local body, status = out:match("^(.-)exit:(%d+)\n$")
  return tonumber(status), body
end

local function tmpdir()
  local status, dir = run("mktemp -d")
  assert(status == 0)
  return (dir:gsub("\n$", ""))
end

local function read(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("*a")
  f:close()
  return s
end

-- promtool's verdict on a text: nil when it passes, else its complaint.
local function promtool(text)
  local dir = tmpdir()
  local f = assert(io.open(dir .. "/m.prom", "wb"))
  f:write(text)
  f:close()
  local status, out = run("promtool check metrics < " .. dir .. "/m.prom 2>&1")
  run("rm -rf " .. dir)
  if status ~= 0 then return out end
end

-- The samples of a text: "name{labels}" -> value text; and the families' TYPE.
local function samples(text)
  local s, types = {}, {}
  for line in text:gmatch("[^\n]+") do
    local fam, kind = line:match("^# TYPE (%S+) (%S+)$")
    if fam then types[fam] = kind
    elseif not line:match("^#") then
      local series, value = line:match("^(.-) (%S+)$")
      assert(s[series] == nil, "a series twice: " .. series)
      s[series] = value
    end
  end
  return s, types
end

local h
before_each(function()
  collectgarbage()
  sim.reset()
  h = assert(kyi.open())
end)
after_each(function() h:close() end)

describe("export.metrics", function()
  it("writes the default engine's state as valid families with HELP and TYPE", function()
    local text, failed = export.metrics(h)
    assert.is_nil(promtool(text))
    assert.same({}, failed)
    local s, types = samples(text)
    local m = h:get_metrics()
    local n = 0
    for name, v in pairs(m.stats) do
      n = n + 1
      assert.equal(string.format("%d", v), s['kyi_stats_total{name="' .. name .. '"}'])
    end
    assert.is_true(n > 10)
    assert.equal("counter", types.kyi_stats_total)
    assert.equal("counter", types.kyi_memory_pool_alloc_failures_total)
    assert.equal("gauge", types.kyi_memory_pool_buffers)
    local pool = m.memory_stats["tls: sessions"]
    assert.equal(tostring(pool.alloc_failures), s['kyi_memory_pool_alloc_failures_total{pool="tls: sessions"}'])
    assert.equal(tostring(pool.total_bytes), s['kyi_memory_pool_total_bytes{pool="tls: sessions"}'])
    local _, _, counts = h:get_udso()
    assert.equal(tostring(counts.ipv4), s['kyi_suspicious_objects{type="ipv4"}'])
    local _, failures = kyi.blp_get_failure_count()
    assert.equal(tostring(failures), s.kyi_driver_failures)
    local status = kyi.blp_query_driver_status()
    assert.equal("1", s['kyi_driver_status_info{status="' .. status .. '"}'])
    for _, call in ipairs { "get_metrics", "get_udso", "blp_get_failure_count", "blp_query_driver_status" } do
      assert.equal("1", s['kyi_export_up{call="' .. call .. '"}'])
    end
  end)

  it("escapes label values and keeps the names exactly, the values exact to 2^64", function()
    sim.stats_counters {
      { name = 'quote " and back\\slash', value = 1 },
      { name = "new\nline", value = 2 },
      { name = "caf\195\169 \226\130\172", value = 2 ^ 53 + 2 },       -- UTF-8 stays
      { name = "bad \255 byte", value = 18446744073709551615 },        -- rounded to 2^64 by Lua
      { name = "big", value = 2 ^ 63 + 2048 },
      { name = "zero", value = 0 },
    }
    sim.stats_pools { { name = 'pool "a"', count = 1, total_bytes = 999999999999999,
                        buffers = 1000000, total_buffers = 1000, alloc_failures = 7 } }
    sim.control("blp_state", { text = "status with \\ and \"quotes\"\nand a line" })
    local text = export.metrics(h, { prefix = "agent_", labels = { role = 'web "edge"', zone = 3 } })
    assert.is_nil(promtool(text))
    local s = samples(text)
    local c = 'agent_stats_total{role="web \\"edge\\"",zone="3",name="'
    assert.equal("1", s[c .. 'quote \\" and back\\\\slash"}'])
    assert.equal("2", s[c .. 'new\\nline"}'])
    assert.equal("9007199254740994", s[c .. 'caf\195\169 \226\130\172"}'])
    assert.equal("18446744073709551616", s[c .. 'bad \\\\xff byte"}'])
    assert.equal("9223372036854777856", s[c .. 'big"}'])
    assert.equal("0", s[c .. 'zero"}'])
    local p = '{role="web \\"edge\\"",zone="3",pool="pool \\"a\\""}'
    assert.equal("999999999999999", s["agent_memory_pool_total_bytes" .. p])
    assert.equal("1000000", s["agent_memory_pool_buffers" .. p])
    assert.equal("7", s["agent_memory_pool_alloc_failures_total" .. p])
    assert.is_nil(s["agent_memory_pool_bytes_per_buffer" .. p])
    assert.equal("1", s['agent_driver_status_info{role="web \\"edge\\"",zone="3",status='
      .. '"status with \\\\ and \\"quotes\\"\\nand a line"}'])
    assert.is_nil(text:find("kyi_", 1, true))
  end)

  it("writes every integer in all its digits, around each group of three", function()
    local values = { 999, 1000, 1001, 999999, 1000000, 1000999, 123456789, 1000000000,
                     999999999999999, 1e15, 2 ^ 53, 1234567890123 }
    local counters = {}
    for i, v in ipairs(values) do counters[i] = { name = "v" .. i, value = v } end
    sim.stats_counters(counters)
    local s = samples((export.metrics(h)))
    for i, v in ipairs(values) do
      assert.equal(("%.0f"):format(v), s['kyi_stats_total{name="v' .. i .. '"}'])
    end
  end)

  it("shows each failing call as export_up 0 and lists it, the rest still written", function()
    sim.push("kyi_get_stats", { status = -5 })
    sim.push("kyi_get_udso", { status = -1 })
    sim.push("BlpGetDriverData", { status = 0, error = "no driver" })
    sim.push("BlpQueryDriverStatus", { status = 0, error = "no status" })
    local text, failed = export.metrics(h, { labels = { role = "db" } })
    assert.is_nil(promtool(text))
    local s = samples(text)
    for _, call in ipairs { "get_metrics", "get_udso", "blp_get_failure_count", "blp_query_driver_status" } do
      assert.equal("0", s['kyi_export_up{role="db",call="' .. call .. '"}'])
    end
    assert.same({ "get_metrics: error_code -5", "get_udso: Get so count error.",
                  "blp_get_failure_count: no driver", "blp_query_driver_status: no status" }, failed)
    assert.is_nil(text:find("kyi_stats_total", 1, true))
    -- one call failing leaves the others' families in place
    sim.push("kyi_get_udso", { status = -1 })
    s = samples((export.metrics(h)))
    assert.equal("0", s['kyi_export_up{call="get_udso"}'])
    assert.equal("1", s['kyi_export_up{call="get_metrics"}'])
    assert.is_not_nil(s['kyi_stats_total{name="tcp__packets"}'])
  end)

  it("passes the detail flag on and writes an engine without counters or pools", function()
    sim.stats_counters { { name = "plain", value = 1 }, { name = "extra", value = 2, detail = 1 } }
    sim.stats_pools {}
    assert.is_nil(samples((export.metrics(h)))['kyi_stats_total{name="extra"}'])
    local text = export.metrics(h, { detail = true })
    assert.equal("2", samples(text)['kyi_stats_total{name="extra"}'])
    sim.stats_counters {}
    text = export.metrics(h)
    assert.is_nil(promtool(text))
    assert.is_nil(text:find("stats_total", 1, true))
    assert.is_nil(text:find("memory_pool", 1, true))
  end)

  it("refuses options the format cannot carry", function()
    local cases = {
      { { prefix = "1kyi_" }, "invalid metric name prefix" },
      { { prefix = "kyi-" }, "invalid metric name prefix" },
      { { labels = { ["bad-name"] = "x" } }, "invalid label name" },
      { { labels = { __reserved = "x" } }, "invalid label name" },
      { { labels = { pool = "x" } }, "is the export's own" },
      { { labels = { role = {} } }, "must be a string or a number" },
      { { labels = "role=web" }, "opts.labels must be a table" },
      { "prefix", "opts must be a table" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(export.metrics, h, c[1])
      assert.is_false(ok)
      assert.truthy(err:find(c[2], 1, true), err)
    end
    assert.is_nil(promtool((export.metrics(h, { prefix = "" }))))
  end)
end)

describe("export.write_textfile", function()
  local dir
  before_each(function() dir = tmpdir() end)
  after_each(function() run("rm -rf " .. shell_quote(dir)) end)

  it("replaces the file whole with mode 0644 whatever the umask, leaving no temporary file", function()
    local path = dir .. "/it's kyi.prom"
    assert.is_true(export.write_textfile(path, "old\n"))
    -- a reader holding the old file keeps reading the old bytes: the new one is another file
    local reader = assert(io.open(path, "rb"))
    local status = run("umask 077; " .. lua_exe .. " -e " .. shell_quote(
      'package.path = ' .. ("%q"):format(src .. "/?.lua;") .. ' .. package.path; '
      .. 'assert(require("kyi.export").write_textfile(' .. ("%q"):format(path) .. ', "new\\n"))'))
    assert.equal(0, status)
    assert.equal("old\n", reader:read("*a"))
    reader:close()
    assert.equal("new\n", read(path))
    local _, mode = run("stat -c %a " .. shell_quote(path))
    assert.equal("644\n", mode)
    local _, listing = run("ls -A " .. shell_quote(dir))
    assert.equal("it's kyi.prom\n", listing)
  end)

  it("returns nil and a message, and leaves nothing behind, when it cannot write", function()
    local cases = {
      { dir .. "/missing/kyi.prom", "No such file or directory" },
      { dir, "" },                               -- a folder cannot be renamed over
      { dir .. "/a\0b", "zero byte" },
      { dir .. "/sub/", "names no file" },       -- no file name after the last slash
      { "", "non-empty string" },
    }
    for _, c in ipairs(cases) do
      local ok, err = export.write_textfile(c[1], "x\n")
      assert.is_nil(ok)
      assert.truthy(err:find(c[2], 1, true), err)
    end
    local _, listing = run("ls -A " .. shell_quote(dir))
    assert.equal("", listing)
  end)
end)

describe("export.log_record", function()
  if not has_cjson then
    pending("needs lua-cjson for " .. _VERSION .. ", which Debian's lua-cjson does not serve here")
    return
  end

  it("gives each default record as one JSON line that reads back as logparse's table", function()
    local lines = 0
    while h:log_available() do
      local got = { h:get_log() }
      local line = assert(export.log_record(h, unpack(got, 1, 10)))
      assert.is_nil(line:find("\n", 1, true))
      local obj = cjson.decode(line)
      local _, entries = h:logparse(got[1])
      local want = entries[1]
      want.value = got[9]
      want.data_length = got[2] and #got[2] or 0
      want.block_lengths = {}
      for i = 1, 5 do want.block_lengths[i] = got[2 + i] and #got[2 + i] or 0 end
      assert.truthy(obj.time:match("^%d%d%d%d%-%d%d%-%d%dT%d%d:%d%d:%d%dZ$"))
      obj.time = nil
      assert.same(want, obj)
      lines = lines + 1
    end
    assert.equal(3, lines)
  end)

  it("writes a note that is not UTF-8 as text, and refuses what logparse refuses", function()
    sim.control("log_clear")
    sim.log_push { note = "x\255\"\0y", blocks = { "abc" }, data = "12345" }
    local obj = cjson.decode((assert(export.log_record(h, h:get_log()))))
    assert.equal('x\\xff"\0y', obj.note)
    assert.same({ 3, 0, 0, 0, 0 }, obj.block_lengths)
    assert.equal(5, obj.data_length)
    local ok, msg = export.log_record(h, sim.log_entry { record_size = 1 })
    assert.is_nil(ok)
    assert.equal("corruption detected by log and packet data sizes", msg)
    assert.same({ nil, "no log record available" }, { export.log_record(h, h:get_log()) })
  end)
end)

describe("tools/kyi-export.lua", function()
  local tool = src .. "/tools/kyi-export.lua"
  local cpath = "LUA_CPATH=" .. shell_quote(os.getenv("LUA_CPATH") or "") .. " "
    .. (preload and "LD_PRELOAD=" .. shell_quote(preload) .. " " or "")
  local function cli(args) return run(cpath .. lua_exe .. " " .. tool .. " " .. args .. " 2>/dev/null") end

  it("exits 2 on bad options", function()
    for _, args in ipairs { "", "--once", "--textfile", "--textfile x", "--textfile x --once --interval 5",
                            "--logs --interval 0", "--logs --interval 0.01", "--logs --interval abc",
                            "--bogus --once", "--textfile x --once=--logs", "--help=x" } do
      assert.equal(2, (cli(args)), args)
    end
    local status, out = cli("--help")
    assert.equal(0, status)
    assert.truthy(out:find("--textfile PATH", 1, true))
  end)

  it("writes the textfile once, and exits 1 when it cannot", function()
    local dir = tmpdir()
    assert.equal(0, (cli("--textfile " .. dir .. "/kyi.prom --once")))
    assert.is_nil(promtool(read(dir .. "/kyi.prom")))
    assert.equal(1, (cli("--textfile " .. dir .. "/missing/kyi.prom --once")))
    run("rm -rf " .. dir)
  end)

  it("repeats every interval until stopped", function()
    local dir = tmpdir()
    local status = run("timeout 2 env " .. cpath .. lua_exe .. " " .. tool .. " --textfile " .. dir
      .. "/kyi.prom --interval 0.2 2>" .. dir .. "/err")
    assert.equal(124, status)   -- timeout's own status: it was still running
    local _, writes = read(dir .. "/err"):gsub("wrote [^\n]*kyi.prom", "")
    assert.is_true(writes >= 3, read(dir .. "/err"))
    assert.is_nil(promtool(read(dir .. "/kyi.prom")))
    run("rm -rf " .. dir)
  end)

  it("drains the log queue as JSON lines", function()
    if not has_cjson then pending("needs lua-cjson") return end
    local status, out = cli("--logs --once")
    assert.equal(0, status)
    local n = 0
    for line in out:gmatch("[^\n]+") do
      n = n + 1
      assert.is_number(cjson.decode(line).policyId)
    end
    assert.equal(3, n)   -- the default engine's three records, in a process of its own
  end)
end)
