-- Example agent: a tour of the kyi module, driving the engine the way an agent script
-- does and printing what it finds. Run it with scripts/run-agent.sh (against the
-- simulated engine), or with lua5.2 and kyi.so on package.cpath beside the real engine
-- library. An optional argument names a configuration file to read the version of.
--
-- The tour is split into sections, one file per subsystem in examples/sections/; each
-- returns a function(h, kyi, ui) that uses the open handle h and prints through ui.
-- Key material and other secrets are never printed.
local kyi = require "kyi"

local here = (arg and arg[0] or "examples/agent.lua"):match("^(.*)/[^/]*$") or "."

-- ---- output helpers shared by the sections ----
local ui = {}
local KEY_WIDTH = 26

local last = "section"     -- what was printed last, for the blank lines around tables

function ui.section(title)
  print(("\n== %s"):format(title))
  last = "section"
end

-- One "key  value" line.
function ui.row(key, value)
  if last == "table" then print() end
  print(("  %-" .. KEY_WIDTH .. "s %s"):format(key, tostring(value)))
  last = "row"
end

-- An aligned table. columns is a list of titles; a title starting with ">" is a
-- right-aligned (numeric) column. rows is a list of lists of values (nil prints "-").
function ui.table(columns, rows)
  local titles, right, width = {}, {}, {}
  for i, c in ipairs(columns) do
    right[i] = c:sub(1, 1) == ">"
    titles[i] = right[i] and c:sub(2) or c
    width[i] = #titles[i]
  end
  local cells = {}
  for r, row in ipairs(rows) do
    cells[r] = {}
    for i = 1, #columns do
      local v = row[i]
      local s = v == nil and "-" or tostring(v)
      cells[r][i] = s
      if #s > width[i] then width[i] = #s end
    end
  end
  local function line(values)
    local out = {}
    for i, s in ipairs(values) do
      local pad = (" "):rep(width[i] - #s)
      out[i] = right[i] and pad .. s or (i < #values and s .. pad or s)
    end
    print("  " .. table.concat(out, "  "))
  end
  if last ~= "section" then print() end
  line(titles)
  local rule = {}
  for i = 1, #columns do rule[i] = ("-"):rep(width[i]) end
  line(rule)
  for _, c in ipairs(cells) do line(c) end
  last = "table"
end

-- A number with thousands separators: 1843220 -> 1,843,220.
function ui.count(n)
  local s = ("%.0f"):format(n)
  local sign, digits = s:match("^(-?)(%d+)$")
  if not digits then return s end
  return sign .. digits:reverse():gsub("(%d%d%d)", "%1,"):reverse():gsub("^,", "")
end

-- Bytes as hexadecimal, cut to max bytes (with "..." when cut).
function ui.hex(s, max)
  max = max or #s
  local hex = s:sub(1, max):gsub(".", function(c) return ("%02x"):format(c:byte()) end)
  return hex .. (#s > max and "..." or "")
end

-- Text from the engine made printable: control and non-ASCII bytes become ".".
function ui.text(s)
  return (s:gsub("[^%g ]", "."))
end

-- "failed: <why>" for a failure result, the given text otherwise.
function ui.result(ok, err, text)
  if ok then return text or "ok" end
  return "failed: " .. tostring(err)
end

-- ---- the tour ----
local h, err = kyi.open()
if not h then
  io.stderr:write("cannot open the engine: ", err, "\n")
  os.exit(1)
end

ui.section("engine")
local v, verr = h:version()
if v then
  ui.row("engine version", v.version)
  ui.row("engine revision", v.revision)
  ui.row("module version", v.kyiversion)
else
  ui.row("version", "unavailable: " .. verr)
end

ui.section("host")
local k = kyi.kernel()
if k then
  ui.row("kernel", ("%s %s (%s)"):format(k.name, k.release, k.machine))
end
local path = arg and arg[1] or "/etc/ky_filter.cfg"
local ok, cfg = pcall(kyi.get_config_version, path)
if ok then
  ui.row("configuration file", ("%s: version %d.%d.%d.%d, revision %d"):format(
    path, cfg.major, cfg.minor, cfg.sp, cfg.build, cfg.revision))
else
  ui.row("configuration file", path .. ": not readable here")
end

for _, name in ipairs({ "config", "logs", "wrs", "tls", "stats", "udso", "scan", "blp" }) do
  local chunk = assert(loadfile(here .. "/sections/" .. name .. ".lua"))
  chunk()(h, kyi, ui)
end

h:close()
print("\nagent done")
