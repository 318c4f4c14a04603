-- The cross-version check: every call of tests/lua/calls.lua against the simulated
-- engine, printed with its results and the journal of the engine calls it made, in a
-- form that is the same bytes on every Lua kyi.so is built for when the results are the
-- same: keys sorted, strings quoted, numbers through tostring (so that a float where an
-- integer belongs prints as "3.0" on 5.3 and later). scripts/cross-version.sh compares
-- the output of each build with that of the 5.2 build.
--
--   LUA_CPATH="build/lua/?.so;;" LUA_PATH="tests/lua/?.lua;;" lua5.2 tests/cross_version.lua
local calls = require "calls"
local kyi = require "kyi"

local missing = calls.missing()
if #missing > 0 then error("no call of " .. table.concat(missing, ", ")) end

-- Numbers where a text is read and numeric texts where an integer belongs, which 5.3 and
-- later would hand over otherwise ("16.0" for 2^4, -1 for "0xffffffffffffffff").
local zero = 0.0
for _, c in ipairs({
  { "h:set_vc_uuid", function(h) return h:set_vc_uuid(2 ^ 31) end },
  { "h:set_vc_uuid", function(h) return h:set_vc_uuid(-zero) end },
  { "h:set_vc_uuid", function(h) return h:set_vc_uuid(9007199254740993) end },
  { "h:table_set", function(h) return h:table_set(2 ^ 4, 10 / 2, 1) end },
  { "h:set_tz", function(h) return h:set_tz("0xffffffffffffffff") end },
  { "h:var_set", function(h) return h:var_set("0xffffffffffffffff", "0x10000000000000001") end },
  { "kyi.open", function() return (kyi.open("guest", "0x10000000000000001")) end },
  { "kyi.open", function() return kyi.open("guest", "0x50"):close() end },
}) do
  calls.calls[#calls.calls + 1] = { name = c[1], fn = c[2] }
end

local out = {}
local function put(s) out[#out + 1] = s end

local function key_order(a, b)
  local ta, tb = type(a), type(b)
  if ta ~= tb then return ta < tb end
  if ta == "number" or ta == "string" then return a < b end
  return tostring(a) < tostring(b)
end

-- Strings in quotes, bytes outside printable ASCII (and quote and backslash) as \xHH:
-- %q differs between versions.
local function text(s)
  return '"' .. s:gsub('[%c\128-\255"\\]', function(c) return ("\\x%02x"):format(c:byte()) end) .. '"'
end

local function dump(v, depth)
  local t = type(v)
  if t == "string" then return text(v) end
  if t == "number" or t == "boolean" or t == "nil" then return tostring(v) end
  if t ~= "table" then return "<" .. t .. ">" end
  if depth > 8 then return "{...}" end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, key_order)
  local parts = {}
  for _, k in ipairs(keys) do
    parts[#parts + 1] = "[" .. dump(k, depth + 1) .. "]=" .. dump(v[k], depth + 1)
  end
  return "{" .. table.concat(parts, ",") .. "}"
end

calls.each(function(c, ok, results, journal)
  put(c.name .. (ok and " ->" or " raised"))
  for i = 1, results.n do put("  " .. dump(results[i], 0)) end
  for _, e in ipairs(journal) do
    for _, k in ipairs(c.unstable or {}) do
      if type(e[k]) == "string" then e[k] = #e[k] .. " bytes" end
    end
    put("  journal " .. dump(e, 0))
  end
end)
io.write(table.concat(out, "\n"), "\n")
