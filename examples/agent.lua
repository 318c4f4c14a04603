-- Example agent: drives the engine through kyi the way an agent script does.
-- Run it with scripts/run-agent.sh (against the simulated engine), or with lua5.2 and
-- kyi.so on package.cpath beside the real engine library.
local kyi = require "kyi"

local function section(title)
  print(("\n== %s"):format(title))
end

local function row(key, value)
  print(("  %-22s %s"):format(key, tostring(value)))
end

local h, err = kyi.open()
if not h then
  io.stderr:write("cannot open the engine: ", err, "\n")
  os.exit(1)
end

section("engine")
local v, verr = h:version()
if v then
  row("engine version", v.version)
  row("engine revision", v.revision)
  row("module version", v.kyiversion)
else
  row("version", "unavailable: " .. verr)
end

section("host")
local k = kyi.kernel()
if k then
  row("kernel", ("%s %s (%s)"):format(k.name, k.release, k.machine))
end
local ok, cfg = pcall(kyi.get_config_version, arg and arg[1] or "/etc/ky_filter.cfg")
if ok then
  row("configuration file", ("%d.%d.%d.%d revision %d"):format(
    cfg.major, cfg.minor, cfg.sp, cfg.build, cfg.revision))
else
  row("configuration file", "not readable here")
end

h:close()
print("\nagent done")
