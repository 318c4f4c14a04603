-- Example agent: drives the engine through kyi the way an agent script does.
-- Run it with scripts/run-agent.sh (against the simulated engine), or with lua5.2 and
-- kyi.so on package.cpath beside the real engine library.
--
-- The tour is split into sections, one file per subsystem in examples/sections/; each
-- returns a function(h, kyi, ui) that uses the open handle h.
local kyi = require "kyi"

local here = (arg and arg[0] or "examples/agent.lua"):match("^(.*)/[^/]*$") or "."

local ui = {}
function ui.section(title) print(("\n== %s"):format(title)) end
function ui.row(key, value) print(("  %-24s %s"):format(key, tostring(value))) end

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
local ok, cfg = pcall(kyi.get_config_version, arg and arg[1] or "/etc/ky_filter.cfg")
if ok then
  ui.row("configuration file", ("%d.%d.%d.%d revision %d"):format(
    cfg.major, cfg.minor, cfg.sp, cfg.build, cfg.revision))
else
  ui.row("configuration file", "not readable here")
end

for _, name in ipairs({ "config", "logs", "wrs", "tls", "stats", "udso", "scan", "blp" }) do
  local chunk = loadfile(here .. "/sections/" .. name .. ".lua")
  if chunk then chunk()(h, kyi, ui) end
end

h:close()
print("\nagent done")
