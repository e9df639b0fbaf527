@echo off
net use Z: \\SRV01\Public
