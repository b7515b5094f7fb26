# Shared by the dongle set-up scripts (dot-sourced): the dongle models and the log redirection of
# elevated runs.

$KnownIds = @('VID_10D7&PID_B008', 'VID_10D7&PID_B012', 'VID_33FA&PID_0001', 'VID_33FA&PID_0010', 'VID_33FA&PID_0012')

function Get-DongleProperty([string]$InstanceId, [string]$Key) {
  (Get-PnpDeviceProperty -InstanceId $InstanceId -KeyName $Key -ErrorAction SilentlyContinue).Data
}

# Runs $Main, which sets $script:ExitCode, and exits with that code; with a log file every output
# stream goes there (UTF-16), since the output of an elevated run cannot be captured by its caller.
function Invoke-DongleScript([string]$LogFile, [scriptblock]$Main) {
  $script:ExitCode = 1
  if ($LogFile) { & $Main *>&1 | Out-File -FilePath $LogFile -Encoding unicode }
  else { & $Main }
  exit $script:ExitCode
}
