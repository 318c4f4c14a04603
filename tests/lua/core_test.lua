-- Module registration, handle lifecycle, version and host information.
local sim = require "kyisim"
local kyi = require "kyi"
local H = require "helper"

describe("module", function()
  before_each(H.fresh)

  it("has the thirteen module functions and no globals", function()
    local names = {}
    for k, v in pairs(kyi) do
      assert.is_function(v)
      names[#names + 1] = k
    end
    table.sort(names)
    assert.same({ "blp_add_failure_count", "blp_get_config", "blp_get_failure_count",
      "blp_query_driver_status", "blp_reset_failure_count", "blp_set_config",
      "blp_set_enable", "get_config_version", "kernel", "open", "open_guest",
      "open_null", "parse_hashevent" }, names)
    assert.is_nil(rawget(_G, "kyi"))
  end)

  it("puts the filter variable definitions on the handle metatable", function()
    sim.var_defs({ { name = "VAR_A", value = 7 }, { name = "VAR_B", value = -3 },
      { name = "VAR_A", value = 9 }, { name = "close", value = 5 } })
    local m = H.reload()
    local h = m.open()
    assert.equal(9, h.VAR_A)          -- later entries win
    assert.equal(-3, h.VAR_B)
    assert.equal(5, h.close)          -- a definition replaces a method of its name
    local mt = debug.getmetatable(h)
    assert.equal(mt, mt.__index)
    mt.close = mt.__gc
    sim.var_defs(nil)                 -- a null array means no definitions
    H.reload()
    sim.reset()
    H.reload()
  end)
end)

describe("open", function()
  before_each(H.fresh)

  local cases = {
    { "no arguments", {}, "kyi_open" },
    { "nil name", { nil, 70000 }, "kyi_open" },
    { "boolean name", { true, -1 }, "kyi_open" },
    { "null with a bad port", { "null", 70000 }, "kyi_open_null" },
    { "posix with a bad port", { "posix", -1 }, "kyi_open_posix" },
    { "guest on 65535", { "host1", 65535 }, "kyi_open_guest", "host1", 65535 },
    { "guest without port", { "host1" }, "kyi_open_guest", "host1", 0 },
    { "guest with a port string", { "host1", "80" }, "kyi_open_guest", "host1", 80 },
    { "number as name", { 123 }, "kyi_open_guest", "123", 0 },
    { "Null is a guest name", { "Null" }, "kyi_open_guest", "Null", 0 },
  }
  for _, c in ipairs(cases) do
    it("calls " .. c[3] .. " for " .. c[1], function()
      local h = kyi.open(table.unpack(c[2], 1, 2))
      assert.equal("userdata", type(h))
      local e = H.only(sim, c[3])
      assert.equal(c[4], e.name)
      assert.equal(c[5], e.port)
      h:close()
    end)
  end

  it("open_guest is open", function()
    local h = kyi.open_guest("posix", 9)
    assert.equal(1, #sim.journal("kyi_open_posix"))
    h:close()
  end)

  it("open_null ignores its arguments", function()
    local h = kyi.open_null("host1", 70000)
    assert.equal(1, #sim.journal("kyi_open_null"))
    assert.equal(0, #sim.journal("kyi_open_guest"))
    h:close()
  end)

  for _, port in ipairs({ 65536, -1, 1e10 }) do
    it("refuses guest port " .. port .. " and opens nothing", function()
      assert.error_matches(function() kyi.open("host1", port) end,
        "bad argument #2 to '[^']*' %(port is out of range%)")
      assert.equal(0, sim.handles().opened)
    end)
  end

  it("returns nil and the error text when the engine open fails", function()
    sim.push("kyi_open_guest", { status = -1, error = "no such guest" })
    local r = table.pack(kyi.open("host9", 1))
    assert.equal(2, r.n)
    assert.is_nil(r[1])
    assert.equal("no such guest", r[2])
    local e = sim.journal("kyi_get_error")[1]
    assert.is_nil(e.handle)            -- asked with a null handle
    assert.equal(100, e.size)
  end)
end)

describe("handle lifecycle", function()
  before_each(H.fresh)

  it("closes once, then every method raises", function()
    local h = kyi.open()
    h:close()
    assert.equal(1, sim.handles().closed)
    assert.error_matches(function() h:close() end, "kyi handle already closed")
    assert.error_matches(function() h:version() end, "kyi handle already closed")
    assert.error_matches(function() h:last_error() end, "kyi handle already closed")
    h:__gc()
    h = nil
    collectgarbage()
    collectgarbage()
    local c = sim.handles()
    assert.same({ 1, 1, 0, 0 }, { c.opened, c.closed, c.live, c.bad_handle })
  end)

  it("__gc by hand closes once and the collector closes nothing more", function()
    local h = kyi.open()
    h:__gc()
    assert.error_matches(function() h:close() end, "kyi handle already closed")
    h = nil
    collectgarbage()
    collectgarbage()
    assert.equal(1, sim.handles().closed)
    assert.equal(0, sim.handles().bad_handle)
  end)

  it("the collector closes a dropped handle", function()
    for _ = 1, 50 do kyi.open() end
    collectgarbage()
    collectgarbage()
    local c = sim.handles()
    assert.same({ 50, 50, 0 }, { c.opened, c.closed, c.bad_handle })
  end)

  it("a failed open leaves nothing to close", function()
    sim.set("kyi_open", { status = -1 })
    for _ = 1, 10 do assert.is_nil(kyi.open()) end
    collectgarbage()
    collectgarbage()
    assert.equal(0, #sim.journal("kyi_close"))
  end)

  it("raises kyi handle expected for anything but a handle", function()
    local h = kyi.open()
    local mt = debug.getmetatable(h)
    for _, bad in ipairs({ 1, "x", {}, io.stdout, true }) do
      assert.error_matches(function() mt.version(bad) end, "kyi handle expected")
    end
    assert.error_matches(function() mt.version() end, "kyi handle expected")
    assert.error_matches(function() mt.last_error(nil) end, "kyi handle expected")
    mt.__gc(io.stdout)                -- never raises
    mt.__gc(42)
    h:close()
  end)
end)

describe("last_error and version", function()
  before_each(H.fresh)

  it("last_error returns the handle's error text", function()
    local h = kyi.open()
    sim.push("kyi_get_error", { text = "driver not loaded" })
    assert.equal("driver not loaded", h:last_error())
    h:close()
  end)

  it("reads an error text without a zero byte only within its buffer", function()
    local h = kyi.open()
    sim.push("kyi_get_error", { text = string.rep("e", 150) })
    assert.equal(string.rep("e", 100), h:last_error())
    h:close()
  end)

  it("takes a text of the library's own as it is, and no text as an empty one", function()
    local h = kyi.open()
    for _, c in ipairs({ { { own = string.rep("o", 300) }, string.rep("o", 300) },
                         { { null = 1 }, "" } }) do
      sim.push("kyi_get_error", c[1])
      assert.equal(c[2], h:last_error())
    end
    h:close()
  end)

  it("returns the engine version, its revision and the module's version", function()
    local h = kyi.open()
    sim.push("kyi_get_version", { record = "6.2.0.1045", revision = "r77" })
    assert.same({ version = "6.2.0.1045", revision = "r77", kyiversion = "12.6.0.6443" },
      h:version())
    sim.push("kyi_get_version", { record = string.rep("v", 112), revision = "" })
    assert.equal(string.rep("v", 104), h:version().version)
    h:close()
  end)

  it("returns nil and the error text when the version call fails", function()
    local h = kyi.open()
    sim.push("kyi_get_version", { status = 5, error = "busy" })
    local r = table.pack(h:version())
    assert.same({ n = 2, nil, "busy" }, r)
    h:close()
  end)
end)

describe("kernel", function()
  it("reports the uname fields", function()
    local k = kyi.kernel("ignored")
    local p = io.popen("uname -s -r -m")
    local sysname, release, machine = p:read("*a"):match("(%S+) (%S+) (%S+)")
    p:close()
    assert.same({ sysname, release, machine }, { k.name, k.release, k.machine })
    assert.is_string(k.version)
  end)
end)

describe("get_config_version", function()
  local function header(rev, major, minor, sp, build, filler)
    filler = filler or "\0"
    return H.u32(rev) .. filler:rep(4) .. H.u32(major) .. H.u32(minor) .. H.u32(sp)
      .. H.u32(build) .. filler:rep(24)
  end

  it("reads the five numbers of a 48-byte header", function()
    local path = H.tmpfile(header(0xFFFFFFFF, 12, 6, 1, 6443))
    assert.same({ revision = 4294967295, major = 12, minor = 6, sp = 1, build = 6443 },
      kyi.get_config_version(path))
    os.remove(path)
  end)

  it("ignores the unread bytes and what follows the header", function()
    local path = H.tmpfile(header(3, 1, 2, 3, 4, "\255") .. "trailing bytes")
    assert.same({ revision = 3, major = 1, minor = 2, sp = 3, build = 4 },
      kyi.get_config_version(path))
    os.remove(path)
  end)

  it("raises its argument errors", function()
    local short = H.tmpfile(string.rep("\1", 47))
    local cases = {
      { { short }, "invalid config size" },
      { { "/nonexistent/kyi.cfg" }, "unable to open config file" },
      { {}, "invalid config file path" },
      { { {} }, "invalid config file path" },
    }
    for _, c in ipairs(cases) do
      assert.error_matches(function() kyi.get_config_version(table.unpack(c[1])) end,
        "bad argument #1 to '[^']*' %(" .. c[2] .. "%)")
    end
    os.remove(short)
  end)
end)
