# Plug and Play state of the kit's USB Bluetooth dongles.
#   -Json     prints {"total": N, "devices": [{"instance_id", "problem", "service"}, ...]}
#   -Recover  (elevated) enables disabled dongles and restarts faulty ones; exit 0 on success
#   -LogFile  writes all output there (UTF-16) instead of the console, for elevated runs
param([switch]$Json, [switch]$Recover, [string]$LogFile)

$KnownIds = @('VID_10D7&PID_B008', 'VID_10D7&PID_B012', 'VID_33FA&PID_0001', 'VID_33FA&PID_0010', 'VID_33FA&PID_0012')

function Get-DonglePnp {
  Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | Where-Object {
    $id = $_.InstanceId
    $id -like 'USB\*' -and ($KnownIds | Where-Object { $id -like "USB\$_\*" })
  }
}

function Get-DongleStatus {
  $devices = @(Get-DonglePnp | ForEach-Object {
      $service = (Get-PnpDeviceProperty -InstanceId $_.InstanceId -KeyName 'DEVPKEY_Device_Service' -ErrorAction SilentlyContinue).Data
      $problem = (Get-PnpDeviceProperty -InstanceId $_.InstanceId -KeyName 'DEVPKEY_Device_ProblemCode' -ErrorAction SilentlyContinue).Data
      [ordered]@{ instance_id = $_.InstanceId; problem = [int]$problem; service = $service }
    })
  [ordered]@{ total = $devices.Count; devices = $devices }
}

function Invoke-Recover {
  $failed = 0
  foreach ($d in Get-DonglePnp) {
    $problem = (Get-PnpDeviceProperty -InstanceId $d.InstanceId -KeyName 'DEVPKEY_Device_ProblemCode' -ErrorAction SilentlyContinue).Data
    if (-not $problem) { continue }
    try {
      if ($problem -eq 22) {
        Write-Output "enabling $($d.InstanceId)"
        Enable-PnpDevice -InstanceId $d.InstanceId -Confirm:$false -ErrorAction Stop
      } else {
        Write-Output "restarting $($d.InstanceId) (problem code $problem)"
        Disable-PnpDevice -InstanceId $d.InstanceId -Confirm:$false -ErrorAction Stop
        Enable-PnpDevice -InstanceId $d.InstanceId -Confirm:$false -ErrorAction Stop
      }
    } catch {
      Write-Output "failed on $($d.InstanceId): $($_.Exception.Message)"
      $failed++
    }
  }
  if ($failed) { return 1 }
  return 0
}

function Invoke-Main {
  if ($Recover) { return Invoke-Recover }
  $status = Get-DongleStatus
  if ($Json) { Write-Output ($status | ConvertTo-Json -Depth 4 -Compress) }
  else { Write-Output "$($status.total) dongle(s) present" }
  return 0
}

if ($LogFile) {
  $code = 1
  & { $script:code = Invoke-Main } *>&1 | Out-File -FilePath $LogFile -Encoding unicode
  exit $script:code
}
exit (Invoke-Main)
