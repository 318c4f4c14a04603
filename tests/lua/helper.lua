-- Byte helpers for building engine records and reading back the records the module
-- handed to the engine. Offsets are 0-based, as in the record tables; integers are
-- little-endian.
local M = {}

---------------------------------------------------------------------------------------
-- What depends on the Lua the suite runs on, all here. The build runs the suite with
-- the interpreter it built kyi.so for (KYI_LUA_EXE); a child interpreter that loads
-- the module must be that one too.
M.lua_exe = os.getenv("KYI_LUA_EXE") or "lua5.2"
-- Integers and floats are subtypes of numbers from Lua 5.3 on.
M.integers = math.type ~= nil
-- load of 5.2 (text chunks): Lua 5.1 has loadstring for those.
M.load = (_VERSION == "Lua 5.1" and not rawget(_G, "jit")) and loadstring or load
-- table.pack and table.unpack of 5.2, also where a plain interpreter of the 5.1 API
-- runs a script (busted brings them into the tests' own); and the same for a child
-- script.
-- A chunk of Lua text that runs in the environment of the code that compiles it (the
-- test file's, where busted puts describe, it and assert): env is the caller's _ENV
-- (5.2 and later), or its function environment where there is no _ENV (5.1, LuaJIT).
function M.compile(text, name, env)
  if env == nil then return setfenv(assert(M.load(text, name)), getfenv(2)) end
  return assert(load(text, name, "t", env))
end

M.pack = table.pack or function(...) return { n = select("#", ...), ... } end
M.unpack = table.unpack or unpack
M.child_prelude = "table.pack = table.pack or function(...) return { n = select('#', ...), ... } end"

-- Returns the table fields (a new one when nil) with a finalizer fn that runs when the
-- table is collected. Lua 5.1 and LuaJIT finalize userdata only: there the table holds
-- a userdata with the finalizer, which is collected with it.
function M.finalized(fields, fn)
  local t = fields or {}
  if rawget(_G, "newproxy") then
    local p = newproxy(true)
    getmetatable(p).__gc = fn
    t[p] = true
  else
    setmetatable(t, { __gc = fn })
  end
  return t
end

-- The collector made to start its next cycle at once and to finish a whole cycle at its
-- every step (M.gc_eager), and set back to the defaults (M.gc_default). 5.4 keeps its
-- step multiplier in a byte (1000 at most) and sizes its steps in its own "incremental"
-- settings, where a step size above 2^62 means no limit (and 0 means unchanged).
function M.gc_eager()
  if _VERSION == "Lua 5.4" then
    collectgarbage("setpause", 0)
    collectgarbage("incremental", 0, 1000, 63)
  else
    collectgarbage("setpause", 0)
    collectgarbage("setstepmul", 1000000)
  end
end

-- Whether an object dropped in a call is sure to be collected by the eager collector
-- before the call ends. 5.4 collects only where something is allocated, and whether
-- the call's few allocations are new objects (a string may already be interned)
-- depends on what ran before: in a long run it may not be.
M.gc_collects_in_call = _VERSION ~= "Lua 5.4"

function M.gc_default()
  if _VERSION == "Lua 5.4" then
    collectgarbage("setpause", 200)
    collectgarbage("incremental", 0, 100, 13)
  else
    collectgarbage("setpause", 200)
    collectgarbage("setstepmul", 200)
  end
end
---------------------------------------------------------------------------------------

local floor = math.floor

function M.u8(v) return string.char(v % 256) end

local function le(v, n)
  local t = {}
  for i = 1, n do
    t[i] = string.char(v % 256)
    v = floor(v / 256)
  end
  return table.concat(t)
end

function M.u16(v) return le(v % 65536, 2) end
function M.u32(v) return le(v % 4294967296, 4) end
function M.i32(v) return le(v % 4294967296, 4) end
function M.u64(v) return le(v, 8) end        -- exact up to 2^53
function M.zeros(n) return string.rep("\0", n) end

local function rd(s, off, n)
  local v = 0
  for i = n, 1, -1 do v = v * 256 + s:byte(off + i) end
  return v
end

function M.rd_u8(s, off) return s:byte(off + 1) end
function M.rd_u16(s, off) return rd(s, off, 2) end
function M.rd_u32(s, off) return rd(s, off, 4) end
function M.rd_u64(s, off) return rd(s, off, 8) end
function M.field(s, off, n) return s:sub(off + 1, off + n) end

-- A record of size bytes, zero except for the given {offset, bytes} pieces.
function M.record(size, pieces)
  local s = M.zeros(size)
  for _, p in ipairs(pieces or {}) do
    local off, b = p[1], p[2]
    assert(off + #b <= size, "piece past the end of the record")
    s = s:sub(1, off) .. b .. s:sub(off + #b + 1)
  end
  return s
end

-- Text of a zero-padded fixed field.
function M.text(s, off, n)
  local f = M.field(s, off, n)
  return (f:match("^[^%z]*"))
end

function M.hex(s)
  return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

-- The whole content of a file.
function M.read(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("*a")
  f:close()
  return s
end

-- Session entries of ssl_master_secret that the module takes: TLS 1.2 and TLS 1.3.
function M.tls12_session()
  return { major = 3, minor = 3, crandom = ("r"):rep(32), libName = "lib", libVer = "1.0",
    secret = { tls12SecretMk = ("m"):rep(48) } }
end
function M.tls13_session()
  return { major = 3, minor = 4, crandom = ("r"):rep(32),
    secret = { tls13SecretChts = ("c"):rep(32), tls13SecretXs = ("x"):rep(64) } }
end

-- Writes bytes to a new temporary file and returns its path.
function M.tmpfile(bytes)
  local path = os.tmpname()
  local f = assert(io.open(path, "wb"))
  f:write(bytes)
  f:close()
  return path
end

-- The module loaded afresh, so that luaopen_kyi runs again (for variable definitions).
function M.reload()
  package.loaded.kyi = nil
  return require "kyi"
end

-- A clean engine for the next test: handles dropped by earlier tests are collected
-- first, so that their closes do not show up in this test's journal and counts.
function M.fresh()
  collectgarbage()
  collectgarbage()
  require("kyisim").reset()
end

-- The one journal entry of a call, asserting there is exactly one.
function M.only(sim, call)
  local calls = sim.journal(call)
  assert(#calls == 1, ("expected one %s call, got %d"):format(call, #calls))
  return calls[1]
end

return M
