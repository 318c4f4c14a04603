-- The type definitions types/kyi.lua describe exactly the functions the module registers,
-- and docs/api.md is what tools/gen_api_doc.lua renders from them now.
local kyi = require "kyi"
local H = require "helper"

local src = assert(os.getenv("KYI_SOURCE_DIR"), "KYI_SOURCE_DIR must name the source tree")
local META = src .. "/types/kyi.lua"
local GEN = src .. "/tools/gen_api_doc.lua"
local DOC = src .. "/docs/api.md"

local read = H.read

local gen = assert(loadfile(GEN))()

-- Fails naming what one set has and the other lacks.
local function assert_same_names(actual, described, what)
  local missing, extra = {}, {}
  for k in pairs(actual) do if not described[k] then missing[#missing + 1] = k end end
  for k in pairs(described) do if not actual[k] then extra[#extra + 1] = k end end
  table.sort(missing)
  table.sort(extra)
  assert.is_true(#missing == 0 and #extra == 0, ("%s: not described: {%s}; described but absent: {%s}")
    :format(what, table.concat(missing, ", "), table.concat(extra, ", ")))
end

-- The function declarations of the definitions file, straight from its lines: module
-- functions and handle methods; any other function declaration is reported as stray.
local function declarations(text)
  local funcs, methods, stray = {}, {}, {}
  for line in text:gmatch("[^\n]+") do
    local f = line:match("^function%s+kyi%.([%w_]+)%(")
    local m = line:match("^function%s+handle:([%w_]+)%(")
    if f then funcs[f] = true
    elseif m then methods[m] = true
    elseif line:match("^%s*function[%s%(]") or line:match("^%s*local%s+function") then
      stray[#stray + 1] = line
    end
  end
  return funcs, methods, stray
end

describe("type definitions", function()
  before_each(H.fresh)

  it("describe every registered function and nothing else", function()
    local text = read(META)
    local funcs, methods, stray = declarations(text)
    assert.same({}, stray)

    local registered = {}
    for name, v in pairs(kyi) do
      assert.is_function(v)
      registered[name] = true
    end
    assert_same_names(registered, funcs, "module functions")

    -- The handle metatable, filled afresh: its functions are the methods, and every other
    -- field but __index is a filter variable number.
    local m = H.reload()
    local h = assert(m.open())
    local mt = debug.getmetatable(h)
    local registered_methods, numbers = {}, 0
    for name, v in pairs(mt) do
      if type(v) == "function" then
        registered_methods[name] = true
      elseif name ~= "__index" then
        assert.equal("number", type(v), "handle field " .. tostring(name))
        numbers = numbers + 1
      end
    end
    h:close()
    assert.is_true(numbers > 0)
    assert_same_names(registered_methods, methods, "handle methods")

    -- The file is Lua that returns the module table of the functions it declares.
    local returned = assert(loadfile(META))()
    assert_same_names(returned, funcs, "table returned by the definitions file")

    -- And the reference documents the same functions.
    local page = gen.parse(text)
    local documented = {}
    for _, s in ipairs(page.sections) do
      for _, item in ipairs(s.items) do
        if item.kind == "function" or item.kind == "method" then
          documented[(item.kind == "function" and "kyi." or "h:") .. item.name] = true
        end
      end
    end
    local expected = {}
    for name in pairs(funcs) do expected["kyi." .. name] = true end
    for name in pairs(methods) do expected["h:" .. name] = true end
    assert_same_names(expected, documented, "functions of the reference")
  end)

  it("have examples and section code that compile", function()
    local page = gen.parse(read(META))
    local function compile(lines, where)
      local code = table.concat(lines, "\n")
      local n = 0
      for body in code:gmatch("```lua\n(.-)\n```") do
        n = n + 1
        local chunk, err = H.load(body, "=" .. where)
        assert(chunk, err)
      end
      return n
    end
    for _, s in ipairs(page.sections) do
      compile(s.intro, s.title)
      for _, item in ipairs(s.items) do
        if item.example then
          assert.equal(1, compile(item.example, item.id), item.id .. " has one Lua example")
        end
      end
    end
  end)
end)

describe("reference", function()
  it("is what the generator renders from the type definitions", function()
    local cmd = ("lua5.2 %q %q 2>&1"):format(GEN, META)
    local p = assert(io.popen(cmd, "r"))
    local out = p:read("*a")
    local ok = p:close()
    assert.is_true(ok, out)
    local doc = read(DOC)
    if out ~= doc then
      -- Point at the first line that differs rather than dumping two long pages.
      local n, a, b = 0
      local ia, ib = out:gmatch("([^\n]*)\n"), doc:gmatch("([^\n]*)\n")
      repeat
        n = n + 1
        a, b = ia(), ib()
      until a ~= b
      assert.is_true(false, ("docs/api.md is stale at line %d: generated %q, committed %q; run "
        .. "lua5.2 tools/gen_api_doc.lua types/kyi.lua > docs/api.md"):format(n, tostring(a), tostring(b)))
    end
  end)

  -- The generator refuses definitions that would let the file and the page drift apart.
  local head = "---@meta kyi\n--[[@page P\n]]\n--[[@section S\n]]\nlocal kyi = {}\n"
  local function doc(tags, decl)
    return head .. "--- Does it.\n---\n--- Example:\n--- ```lua\n--- f()\n--- ```\n"
      .. tags .. decl .. "\nreturn kyi\n"
  end
  local cases = {
    { "an argument documented under another name",
      doc("---@param b string B.\n", "function kyi.f(a) end"), "argument 1 of kyi.f is a, documented as b" },
    { "an undocumented argument",
      doc("", "function kyi.f(a) end"), "kyi.f declares 1 arguments and documents 0" },
    { "an unknown type of the module's own",
      doc("---@return kyi.nothing r R.\n", "function kyi.f() end"), "unknown type kyi.nothing" },
    { "a function without doc block",
      head .. "function kyi.f() end\nreturn kyi\n", "kyi.f has no doc block" },
    { "a function without example",
      head .. "--- Does it.\nfunction kyi.f() end\nreturn kyi\n", "kyi.f has no example" },
    { "an annotation it does not know",
      doc("---@deprecated\n", "function kyi.f() end"), "unknown annotation @deprecated" },
    { "a declaration it does not know",
      doc("", "function kyi.f() end\nkyi.g = print"), "unexpected code: kyi.g = print" },
  }
  for _, c in ipairs(cases) do
    it("refuses " .. c[1], function()
      local ok, err = pcall(gen.render, c[2])
      assert.is_false(ok)
      assert.truthy(err:find(c[3], 1, true), err)
    end)
  end

  it("renders a valid file whole", function()
    local page = gen.render(doc("---@param a? integer A.\n---@return true|nil ok Done.\n",
      "function kyi.f(a) end"))
    assert.truthy(page:find("### `kyi.f(a?)`", 1, true))
    assert.truthy(page:find("| `a?` | `integer` | A. |", 1, true))
    assert.truthy(page:find("| 1 | `ok` | `true` \\| `nil` | Done. |", 1, true))
  end)
end)
