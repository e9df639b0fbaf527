@echo off
net use B: \\SRV01\Backup
