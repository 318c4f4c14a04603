-- The testing kit lets no test pass by accident: every name a test gives it is checked,
-- and a length that the engine hands out with a pointer is honoured as the engine's word.
local kyi = require "kyi"
local sim = require "kyisim"
local H = require "helper"

before_each(H.fresh)

local function raises(text, fn, ...)
  local ok, err = pcall(fn, ...)
  assert.is_false(ok, "no error, expected: " .. text)
  assert.truthy(tostring(err):find(text, 1, true), tostring(err))
end

describe("names given to the kit", function()
  it("an unknown call, key or field raises, naming what is accepted or the nearest", function()
    local cases = {
      { "kyisim: push: unknown call 'kyi_wrs_rates' (nearest: 'kyi_wrs_rate')",
        sim.push, "kyi_wrs_rates", { status = -1 } },
      { "kyisim: set: unknown call 'kyi_getlog'", sim.set, "kyi_getlog", { status = -1 } },
      -- calls that read no answer: var_defs, stats_counters and stats_pools steer them
      { "kyisim: push: tb_iter_stats takes no answer", sim.push, "tb_iter_stats", { status = -1 } },
      { "kyisim: set: tb_get_filter_var_defs takes no answer", sim.set, "tb_get_filter_var_defs",
        { status = -1 } },
      { "kyisim: journal: unknown call 'kyi_wrs_rates'", sim.journal, "kyi_wrs_rates" },
      { "kyisim: push: unknown call 'kyi_default_get_error'", sim.push,
        "kyi_default_get_error", { error = "x" } },
      { "kyisim: push kyi_wrs_rate: unknown key 'statsu' (accepted: status error record)",
        sim.push, "kyi_wrs_rate", { statsu = -1 } },
      -- a key inside a nested table of an answer
      { "kyisim: set kyi_get_stats: unknown key 'ofset'", sim.set, "kyi_get_stats",
        { patch = { { ofset = 0, bytes = "x" } } } },
      -- a key of a nested table given at the top, where it is never read
      { "kyisim: push kyi_ssl_master_secret: unknown key 'code'", sim.push,
        "kyi_ssl_master_secret", { code = 1 } },
      { "kyisim: set kyi_ifconfig: unknown key 'name'", sim.set, "kyi_ifconfig",
        { name = "eth0" } },
      { "kyisim: release_lent: takes true or false", sim.control, "release_lent", "on" },
      { "kyisim: set kyi_get_log: unknown key 'blokcs' (nearest: 'blocks')",
        sim.set, "kyi_get_log", { blokcs = { "a" } } },
      { "kyisim: rating: unknown field 'reqid' (accepted: block cfg_link flags locale rating req_id)",
        sim.rating, { reqid = 5, rating = 10 } },
      { "kyisim: wrs_event: unknown field 'reqid'", sim.wrs_event, { reqid = 5 } },
      { "kyisim: wrs_event: unknown field 'hots'", sim.control, "wrs_event", { hots = "a" } },
      { "kyisim: log_clear: unknown field 'all' (it takes none)", sim.control, "log_clear",
        { all = 1 } },
      { "kyisim: stats_counters: unknown field 'vlaue' (accepted: detail name value)",
        sim.stats_counters, { { name = "c", vlaue = 1 } } },
      -- fields of the log entry are not read when the record is given as bytes
      { "kyisim: log_push: unknown field 'sip'", sim.log_push,
        { record = sim.log_entry {}, sip = "10.0.0.1" } },
      { "kyisim: url_event: unknown field 'hots' (nearest: 'host')", sim.url_event,
        { hots = "a" } },
      { "kyisim: var_defs: unknown key 'vaule' (accepted: name value)", sim.var_defs,
        { { name = "V", vaule = 1 } } },
      { "kyisim: no control named 'log_pusj' (nearest: 'log_push')", sim.control, "log_pusj" },
    }
    for _, c in ipairs(cases) do raises(c[1], select(2, H.unpack(c))) end
  end)

  it("a refused answer is not queued", function()
    raises("unknown key 'statsu'", sim.push, "kyi_log_available", { statsu = 1 })
    local h = assert(kyi.open())
    assert.is_true(h:log_available())      -- the default engine's demo log: no answer took it
    h:close()
  end)

  it("fields that lie are taken as documented", function()
    assert.equal(288, #sim.log_entry { record_size = 1, entry_size = 7, note_length = 99 })
    assert.is_string(sim.url_event { domain_len = 9000, uri_len = 1, msg_size = 3, event_type = 1 })
    assert.is_number(sim.log_push { blocks = { "abc" }, lengths = { 4 }, data = "x",
                                    data_length = 9 })
    sim.push("kyi_get_ssl_request", { data = "abc", data_length = 4, data_null = 0,
                                      record = sim.key_request {} })
  end)

  -- Every answer key the guide lists for a call is one the call takes.
  it("accepts every answer key the guide names", function()
    local guide = H.read((os.getenv("KYI_SOURCE_DIR") or ".") .. "/docs/testing-scripts.md")
    local n = 0
    for call, answer in guide:gmatch("\n| `([%w_]+)` | [^|\n]* | ([^|\n]*) |") do
      local ok = pcall(sim.journal, call)
      if ok then
        -- a key is written `key`: (meaning) or `key = value`
        for key in (answer .. " "):gmatch("`([%w_]+)[` ][:=]") do
          n = n + 1
          local pushed, err = pcall(sim.push, call, { [key] = 0 })
          assert.is_true(pushed, tostring(err))
        end
      end
    end
    assert.is_true(n > 20, "answer keys found in the guide: " .. n)
  end)
end)

describe("the suspicious-object records", function()
  it("are built as the module sends them: entries, the end of the list, the clear", function()
    local h = assert(kyi.open())
    sim.clear_journal()
    assert(h:set_udso({ "domain" }, { { subtype = "vaso", data = "a.example" } }))
    assert(h:set_udso({ "ipv4", "cleanup" }))
    local sent = sim.journal("kyi_set_udso")
    assert.same({ 10, 0, 4 }, { sent[1].flags, sent[2].flags, sent[3].flags })
    assert.equal(sim.udso_entry { type = "domain", subtype = "vaso", data = "a.example" },
                 sent[1].record)
    assert.equal(sim.udso_entry { type = "domain", kind = "end" }, sent[2].record)
    assert.equal(sim.udso_entry { type = "ipv4", kind = "clear" }, sent[3].record)
    raises("kyisim: udso_entry: kind: 'ends' is not entry, end or clear", sim.udso_entry,
           { kind = "ends" })
    h:close()
  end)
end)

describe("a length handed out with a pointer", function()
  local h
  before_each(function()
    sim.control("log_clear")
    h = assert(kyi.open())
  end)
  after_each(function() h:close() end)

  -- Each case: a log record, the position of h:get_log's result, the bytes expected.
  local cases = {
    { "a block one byte longer than its bytes", { blocks = { "abc" }, lengths = { 4 } }, 3,
      "abc\0" },
    { "block 5 of the largest length", { blocks = { "", "", "", "", "e" },
      lengths = { 0, 0, 0, 0, 65535 } }, 7, "e" .. H.zeros(65534) },
    { "a data part longer than its bytes", { data = "xyz", data_length = 5 }, 2, "xyz\0\0" },
  }
  for _, c in ipairs(cases) do
    it("is the engine's word: " .. c[1] .. " reads as the bytes, then zeros", function()
      sim.log_push(c[2])
      local r = H.pack(h:get_log())
      assert.equal(10, r.n)
      assert.equal(c[4], r[c[3]])
    end)
  end

  it("of key request data is the engine's word too", function()
    sim.push("kyi_get_ssl_request", { record = sim.key_request {}, data = "enc",
                                      data_length = 4 })
    assert.equal("enc\0", h:get_ssl_request().data)
  end)
end)
