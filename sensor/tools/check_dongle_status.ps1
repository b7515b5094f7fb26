# Plug and Play state of the kit's USB Bluetooth dongles.
#   -Json     prints {"total": N, "devices": [{"instance_id", "problem", "service"}, ...]}
#   -Recover  (elevated) enables disabled dongles and restarts faulty ones; exit 0 on success
#   -LogFile  writes all output there (UTF-16) instead of the console, for elevated runs
param([switch]$Json, [switch]$Recover, [string]$LogFile)

. (Join-Path $PSScriptRoot 'dongle_common.ps1')

function Get-DonglePnp {
  Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | Where-Object {
    $id = $_.InstanceId
    $id -like 'USB\*' -and ($KnownIds | Where-Object { $id -like "USB\$_\*" })
  }
}

function Get-DongleStatus {
  $devices = @(Get-DonglePnp | ForEach-Object {
      $service = Get-DongleProperty $_.InstanceId 'DEVPKEY_Device_Service'
      $problem = Get-DongleProperty $_.InstanceId 'DEVPKEY_Device_ProblemCode'
      [ordered]@{ instance_id = $_.InstanceId; problem = [int]$problem; service = $service }
    })
  [ordered]@{ total = $devices.Count; devices = $devices }
}

function Invoke-Recover {
  $failed = 0
  foreach ($d in Get-DonglePnp) {
    $problem = Get-DongleProperty $d.InstanceId 'DEVPKEY_Device_ProblemCode'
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
  $script:ExitCode = [int]($failed -gt 0)
}

function Invoke-Main {
  if ($Recover) { Invoke-Recover; return }
  $status = Get-DongleStatus
  if ($Json) { Write-Output ($status | ConvertTo-Json -Depth 4 -Compress) }
  else { Write-Output "$($status.total) dongle(s) present" }
  $script:ExitCode = 0; return
}

Invoke-DongleScript $LogFile { Invoke-Main }
