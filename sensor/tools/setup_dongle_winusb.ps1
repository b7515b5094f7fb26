# Binds the kit's USB Bluetooth dongles to the WinUSB driver (run elevated).
#   -LogFile  writes all output there (UTF-16) instead of the console, for elevated runs
# Exit status: 0 bound (now or before), 2 no dongle present, 1 the binding failed.
param([string]$LogFile)

. (Join-Path $PSScriptRoot 'dongle_common.ps1')

function Get-DongleHardwareIds {
  Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | ForEach-Object {
    $id = $_.InstanceId
    foreach ($known in $KnownIds) {
      if ($id -like "USB\$known\*") {
        $service = Get-DongleProperty $id 'DEVPKEY_Device_Service'
        [pscustomobject]@{ InstanceId = $id; HardwareId = "USB\$known"; Service = $service }
      }
    }
  }
}

# A driver package for the dongles that names the system's WinUSB driver.
function New-WinUsbInf([string]$Path, [string[]]$HardwareIds) {
  $models = ($HardwareIds | Sort-Object -Unique | ForEach-Object { "%DeviceName% = WinUsb_Install, $_" }) -join "`r`n"
  @"
[Version]
Signature = "`$Windows NT`$"
Class = USBDevice
ClassGUID = {88BAE032-5A81-49f0-BC3D-A4FF138216D6}
Provider = %Provider%
DriverVer = 01/01/2024,1.0.0.0

[Manufacturer]
%Provider% = Dongles, NTamd64, NTx86, NTarm64

[Dongles.NTamd64]
$models

[Dongles.NTx86]
$models

[Dongles.NTarm64]
$models

[WinUsb_Install]
Include = winusb.inf
Needs = WINUSB.NT

[WinUsb_Install.Services]
Include = winusb.inf
Needs = WINUSB.NT.Services

[WinUsb_Install.HW]
AddReg = Dev_AddReg

[Dev_AddReg]
HKR,,DeviceInterfaceGUIDs,0x10000,"{8FD6A3D6-6D2B-4C3A-9F1E-2B4B7A0C6E51}"

[Strings]
Provider = "Biosignal sensor kit"
DeviceName = "USB BLE dongle (WinUSB)"
"@ | Set-Content -Path $Path -Encoding Ascii
}

function Invoke-Main {
  $dongles = @(Get-DongleHardwareIds)
  if ($dongles.Count -eq 0) { Write-Output 'no USB BLE dongle present'; $script:ExitCode = 2; return }
  $pending = @($dongles | Where-Object { $_.Service -ne 'WinUSB' })
  if ($pending.Count -eq 0) { Write-Output 'all dongles already use WinUSB'; $script:ExitCode = 0; return }
  $dir = Join-Path ([IO.Path]::GetTempPath()) ('biolane_winusb_' + [guid]::NewGuid().ToString('N'))
  New-Item -ItemType Directory -Path $dir | Out-Null
  try {
    $inf = Join-Path $dir 'biolane_winusb.inf'
    New-WinUsbInf -Path $inf -HardwareIds ($pending | ForEach-Object { $_.HardwareId })
    $out = & "$env:SystemRoot\System32\pnputil.exe" /add-driver $inf /install 2>&1
    Write-Output $out
    if ($LASTEXITCODE -ne 0 -and $LASTEXITCODE -ne 3010) { Write-Output "pnputil failed with $LASTEXITCODE"; $script:ExitCode = 1; return }
  } finally {
    Remove-Item -Recurse -Force $dir -ErrorAction SilentlyContinue
  }
  $left = @(Get-DongleHardwareIds | Where-Object { $_.Service -ne 'WinUSB' })
  if ($left.Count -gt 0) {
    Write-Output ("still not on WinUSB: " + (($left | ForEach-Object { $_.InstanceId }) -join ', '))
    $script:ExitCode = 1; return
  }
  $script:ExitCode = 0; return
}

Invoke-DongleScript $LogFile { Invoke-Main }
