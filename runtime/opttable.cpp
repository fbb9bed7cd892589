// The option table and the keyword table as constant data, and the names of
// the table's enumerators. The build checks that every row's field has the
// width and type the row says, so no rule can write past a field.
#include "runtime/opttable.h"

// clang-format off
// Option table, by id. Columns: id, field, value type, size, environment mask,
// client-type mask, valid-mode mask, rule, p1, p2, transform, callback, flags.
extern constexpr OptionTableEntry optionTable[optOptTableEntries] = {
    {OPT_HTRMBUFFERSIZE, OPT_AT(dHTRMBufSize), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED, ruleDefMinMax, 512, 65508, transformNone, optcbGeneral, 0},
    {OPT_HTRMCHECKSUM, OPT_AT(dHTRMCheckSum), kxBoolType, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_HTRMCMLLAPI, OPT_AT(dHTRMCMLLAPI), kxBoolType, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_HTRMHOSTCMDPAUSE, OPT_AT(dHTRMHostCmdPause), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED, ruleMinMax, 0, 60, transformNone, optcbGeneral, 0},
    {OPT_HTRMHOSTCOMMAND, OPT_AT(dHTRMHostCmd), charType, 65, ENV_ANY, CLIENT_ANY, VALID_COMBINED, ruleHostCommand, 0, 64, transformNone, optcbGeneral, 0},
    {OPT_HTRMHOSTENDCOMMAND, OPT_AT(dHTRMTermCmd), charType, 65, ENV_ANY, CLIENT_ANY, VALID_COMBINED, ruleHostCommand, 0, 64, transformNone, optcbGeneral, 0},
    {OPT_HTRMHOSTTIMEOUT, OPT_AT(dHTRMHostTimeout), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED, ruleMinimum, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_HTRMLOGICALTERMINALID, OPT_AT(dHTRMLogTerm), charType, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED, ruleAlphaNumeric, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_QRXCOMMBUFFERBYTES, OPT_AT(dQRXCommBufSize), kxUint16Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 271, 32767, transformNone, optcbGeneral, 0},
    {OPT_QRXPARTNERLUNAME, OPT_AT(dQRXPartnerLu), charType, 18, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleQuotedStringLength, 1, 17, transformNone, optcbGeneral, 0},
    {OPT_QRXSENDBUFFERBYTES, OPT_AT(dQRXSendBufSize), kxUint16Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 271, 32767, transformNone, optcbGeneral, 0},
    {OPT_QRXTPNAME, OPT_AT(dQRXTpname), charType, 65, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleNotNull, 0, 64, transformNone, optcbGeneral, 0},
    {OPT_ADMINPROMPTNL, OPT_AT(adminPromptNl), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_AFSBACKUPMNTPNT, OPT_AT(afsBackUpMntPnt), kxBoolType, 0, ENV_AFSACL | ENV_KWEL, 0x105, VALID_SYSTEM | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_ARCHIVESERVER, OPT_AT(archiveServerName), charType, 65, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleStringLength, 1, 64, transformNone, optcbGeneral, 0},
    {OPT_AUTOMOUNT, OPT_NOWHERE, kxInt32Type, 0, ENV_THIS_PLATFORM, 0x105, VALID_COMBINED | VALID_SYSTEM, ruleFunction, 0, 0, transformNone, optcbMountPoint, 0},
    {OPT_BACKUPEVENTLOG, OPT_AT(bBackupEventLog), kxBoolType, 0, ENV_WINNT, 0x115, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_BACKUPREGISTRY, OPT_AT(bBackupReg), kxBoolType, 0, ENV_WINNT, 0x115, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_BACKUPSERVER, OPT_AT(backupServerName), charType, 65, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleStringLength, 1, 64, transformNone, optcbGeneral, 0},
    {OPT_BOOKS, OPT_AT(booksCmd), charType, 1025, ENV_ANY, 0x3C, VALID_COMBINED | VALID_SYSTEM | VALID_USER, ruleQuotedStringLength, 0, 1024, transformNone, optcbGeneral, 0},
    {OPT_CHANGINGRETRIES, OPT_AT(maxRetries), kxInt32Type, 0, ENV_ANY, 0x115, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 0, 4, transformNone, optcbGeneral, 0},
    {OPT_CHECKTHRESHOLDS, OPT_AT(checkThresholds), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleMinMax, 1, 9999, transformNone, optcbGeneral, 0},
    {OPT_CLIENTUSE, OPT_AT(client_use), charType, 769, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleStringLength, 1, 768, transformNone, optcbGeneral, 0},
    {OPT_COMMMETHOD, OPT_AT(commMethod), kxUint32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleCommMethod, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_COMMRESTARTDURATION, OPT_AT(commRestartDuration), kxUint16Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 0, 9999, transformNone, optcbGeneral, 0},
    {OPT_COMMRESTARTINTERVAL, OPT_AT(commRestartInterval), kxUint16Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 0, 65535, transformNone, optcbGeneral, 0},
    {OPT_COMPORT, OPT_AT(comPort), kxUint16Type, 0, ENV_RBS, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 1, 10, transformNone, optcbGeneral, 0},
    {OPT_COMPRESSALWAYS, OPT_AT(compressal), kxBoolType, 0, ENV_ANY, 0x155, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_COMPRESSION, OPT_AT(compression), kxBoolType, 0, ENV_ANY, 0x175, VALID_COMBINED | VALID_SYSTEM, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_CONFIRMBTWDATAVERB, OPT_AT(confirmBtwDataVerb), kxUint16Type, 0, ENV_ANY, 0x135, VALID_COMBINED | VALID_SYSTEM, ruleIsDigit, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_CONFIRMFILESIZE, OPT_AT(comfirmFileSize), kxUint64Type, 0, ENV_ANY, 0x135, VALID_COMBINED | VALID_SYSTEM, ruleIsDigit, 0, 0, transformFileSize, optcbGeneral, 0},
    {OPT_CPICBUFFERSIZE, OPT_AT(dCPICBufSize), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 1, 31, transformKilobyteToByte, optcbGeneral, 0},
    {OPT_CPICMODENAME, OPT_AT(modeName), charType, 9, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleStringLength, 1, 8, transformNone, optcbGeneral, 0},
    {OPT_DATEFORMAT, OPT_AT(date_format), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_USER, ruleFormat, 0, 0, transformDateFormat, optcbGeneral, 0},
    {OPT_DEFAULTSERVER, OPT_AT(defaultServerName), charType, 65, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleStringLength, 1, 64, transformNone, optcbGeneral, 0},
    {OPT_DFSBACKUPMNTPNT, OPT_AT(dfsBackUpMntPnt), kxBoolType, 0, ENV_DFS | ENV_KWEL, 0x105, VALID_SYSTEM | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_DFSINCLEXCL, OPT_AT(dfsInclExcl), charPtrType, 0, ENV_DFS | ENV_KWEL, 0x125, VALID_COMBINED | VALID_SYSTEM, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_DIALMODE, OPT_AT(dialMode), kxUint16Type, 0, ENV_RBS, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleDialMode, 0, 0, transformDialMode, optcbGeneral, 0},
    {OPT_DIRMC, OPT_AT(dirMC.mcName), charPtrType, 0, ENV_ANY, 0x155, VALID_COMBINED | VALID_SYSTEM, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_DOMAIN, OPT_AT(domainList), DomainEntryPtrType, 0, ENV_ANY, 0x115, VALID_COMBINED | VALID_SYSTEM | VALID_USER, ruleFunction, 0, 0, transformNone, optcbDomain, 0},
    {OPT_DOTDIRCHECK, OPT_AT(dotDirCheck), kxBoolType, 0, ENV_ANY, 0x105, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_BVTCDEFAULTCOMMAND, OPT_AT(bvtcDefaultCommand), charType, 21, ENV_ANY, 0x1, VALID_ANY, ruleStringLength, 1, 20, transformNone, optcbGeneral, 0},
    {OPT_DTESPEED, OPT_AT(dteSpeed), kxUint16Type, 0, ENV_RBS, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 9600, 38400, transformBaudRate, optcbGeneral, 0},
    {OPT_EDITOR, OPT_AT(useEditor), kxBoolType, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_ENDTXNWAIT, OPT_AT(endTxnWait), kxInt32Type, 0, ENV_ANY, 0x115, VALID_COMBINED | VALID_USER, ruleIsDigit, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_ERRORLOGNAME, OPT_AT(error_log), charType, 1025, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleErrorLogName, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_ERRORLOGRETENTION, OPT_AT(errorLogRetDays), kxUint16Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleFunction, 0, 0, transformNone, optcbLogRetention, 0},
    {OPT_ERRORPROG, OPT_AT(errorprog), charType, 128, ENV_ANY, 0x20, VALID_ANY, ruleAbsolutePath, 0, 127, transformNone, optcbGeneral, 0},
    {OPT_EVENTLOGGING, OPT_AT(bEventLogging), kxBoolType, 0, ENV_ANY, 0x101, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_EXCLUDE, OPT_AT(fileInExList), OptInclExclPtrType, 0, ENV_ANY, 0x175, VALID_COMBINED | VALID_SYSTEM | VALID_INCLEXCL | VALID_DFSINCLEXCL, ruleIncludeExclude, 2, 1, transformNone, optcbGeneral, 0},
    {OPT_EXCLUDE_BACKUP, OPT_AT(fileInExList), OptInclExclPtrType, 0, ENV_ANY, 0x175, VALID_COMBINED | VALID_SYSTEM | VALID_INCLEXCL | VALID_DFSINCLEXCL, ruleIncludeExclude, 2, 3, transformNone, optcbGeneral, 0},
    {OPT_EXCLUDE_DIR, OPT_AT(dirExList), OptDirExclPtrType, 0, ENV_ANY, 0x135, VALID_COMBINED | VALID_SYSTEM | VALID_INCLEXCL | VALID_DFSINCLEXCL, ruleIncludeExclude, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_EXCLUDE_FILE, OPT_AT(fileInExList), OptInclExclPtrType, 0, ENV_ANY, 0x175, VALID_COMBINED | VALID_SYSTEM | VALID_INCLEXCL | VALID_DFSINCLEXCL, ruleIncludeExclude, 2, 1, transformNone, optcbGeneral, 0},
    {OPT_EXCLUDE_FILE_BACKUP, OPT_AT(fileInExList), OptInclExclPtrType, 0, ENV_ANY, 0x175, VALID_COMBINED | VALID_SYSTEM | VALID_INCLEXCL | VALID_DFSINCLEXCL, ruleIncludeExclude, 2, 3, transformNone, optcbGeneral, 0},
    {OPT_EXCLUDE_FILE_SPACEMGMT, OPT_AT(fileInExList), OptInclExclPtrType, 0, ENV_ANY, 0x135, VALID_COMBINED | VALID_SYSTEM | VALID_INCLEXCL | VALID_DFSINCLEXCL, ruleIncludeExclude, 2, 4, transformNone, optcbGeneral, 0},
    {OPT_EXCLUDE_FS, OPT_AT(fsExList), OptDirExclPtrType, 0, ENV_ANY, 0x135, VALID_COMBINED | VALID_SYSTEM | VALID_INCLEXCL | VALID_DFSINCLEXCL, ruleIncludeExclude, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_EXCLUDE_SPACEMGMT, OPT_AT(fileInExList), OptInclExclPtrType, 0, ENV_ANY, 0x135, VALID_COMBINED | VALID_SYSTEM | VALID_INCLEXCL | VALID_DFSINCLEXCL, ruleIncludeExclude, 2, 4, transformNone, optcbGeneral, 0},
    {OPT_EVENTBACKUPDIR, OPT_AT(eventBackupRootDir), charPtrType, 0, ENV_WINNT, 0x115, VALID_COMBINED | VALID_USER, ruleQuotedStringLength, 0, 768, transformNone, optcbGeneral, 0},
    {OPT_EVENTRESTOREDIR, OPT_AT(eventRestoreRootDir), charPtrType, 0, ENV_WINNT, 0x115, VALID_COMBINED | VALID_USER, ruleQuotedStringLength, 0, 768, transformNone, optcbGeneral, 0},
    {OPT_FILESPACE, OPT_NOWHERE, kxInt32Type, 0, ENV_THIS_PLATFORM, 0x105, VALID_COMBINED | VALID_SYSTEM, ruleFunction, 0, 0, transformNone, optcbMountPoint, 0},
    {OPT_FILTERFS, OPT_AT(filterFS), kxBoolType, 0, ENV_DOS, 0x115, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_FOLLOWSYMBOLIC, OPT_AT(followsym), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_USER, ruleToggle, 1, 2, transformNone, optcbGeneral, 0},
    {OPT_FSTYPES, OPT_AT(FSTypes), charPtrType, 3, ENV_THIS_PLATFORM, 0x115, VALID_COMBINED | VALID_USER, ruleFunction, 0, 0, transformNone, optcbFsType, 0},
    {OPT_ARCHSYMLINKASFILE, OPT_AT(archSymLinkAsFile), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_USER, ruleToggle, 1, 2, transformNone, optcbGeneral, 0},
    {OPT_GROUPS, OPT_AT(groups), charPtrType, 0, ENV_THIS_PLATFORM, 0x105, VALID_COMBINED | VALID_SYSTEM, ruleFunction, 0, 0, transformNone, optcbUserGroup, 0},
    {OPT_GUIFILESYSINFO, OPT_AT(guiStatistics), kxBoolType, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleFileSysInfo, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_GUITREEVIEWAFTERBACKUP, OPT_AT(guiTreeViewAfterBackup), kxBoolType, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_PLVSNAME, OPT_AT(plvServerName), charType, 8, 0x100, CLIENT_ANY, VALID_ANY, ruleStringLength, 1, 8, transformPlvServerName, optcbGeneral, 0},
    {OPT_INCLEXCL, OPT_AT(inclExcl), charPtrType, 0, ENV_ANY, 0x165, VALID_COMBINED | VALID_SYSTEM, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_INCLUDE, OPT_AT(fileInExList), OptInclExclPtrType, 0, ENV_ANY, 0x175, VALID_COMBINED | VALID_SYSTEM | VALID_INCLEXCL | VALID_DFSINCLEXCL, ruleIncludeExclude, 1, 1, transformNone, optcbGeneral, 0},
    {OPT_INCLUDE_FILE, OPT_AT(fileInExList), OptInclExclPtrType, 0, ENV_ANY, 0x175, VALID_COMBINED | VALID_SYSTEM | VALID_INCLEXCL | VALID_DFSINCLEXCL, ruleIncludeExclude, 1, 1, transformNone, optcbGeneral, 0},
    {OPT_IPXBUFFERSIZE, OPT_AT(ipxBuffSize), kxUint32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 1, 16, transformKilobyteToByte, optcbGeneral, 0},
    {OPT_IPXSERVERADDRESS, OPT_AT(ipxServerAddress), charType, 20, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleIpxAddress, 0, 20, transformNone, optcbGeneral, 0},
    {OPT_IPXSOCKET, OPT_AT(ipxSocket), charType, 4, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleIpxSocket, 0, 4, transformNone, optcbGeneral, 0},
    {OPT_KERNELMESSAGES, OPT_AT(kernelMessages), kxBoolType, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_LANADAPTER, OPT_AT(lanAdapter), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 0, 1, transformNone, optcbGeneral, 0},
    {OPT_LANGUAGE, OPT_AT(language), charType, 769, ENV_ANY & ~ENV_THIS_PLATFORM, CLIENT_ANY, VALID_COMBINED | VALID_USER, ruleFunction, 0, 0, transformNone, optcbLanguage, 0},
    {OPT_LOGO, OPT_AT(displayLogo), kxBoolType, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_LARGECOMMBUFFERS, OPT_AT(useExtendedDataVerb), kxBoolType, 0, ENV_LARGEBUFFERS, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_MACHINENAME, OPT_AT(machineName), charType, 65, ENV_ANY, 0x17D, VALID_COMBINED | VALID_SYSTEM | VALID_USER, ruleFunction, 0, 0, transformNone, optcbMachineName, 0},
    {OPT_MAILPROG, OPT_AT(mailprog), charType, 128, ENV_ANY, 0x145, VALID_COMBINED | VALID_SYSTEM, ruleAbsolutePath, 0, 127, transformNone, optcbGeneral, 0},
    {OPT_MAKESPARSEFILE, OPT_AT(doSparseFile), kxBoolType, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_MATCHALLCHAR, OPT_AT(MatchAllChar), charType, 0, ENV_MACOS, CLIENT_ANY, VALID_COMBINED, ruleFunction, 0, 0, transformNone, optcbMatchChar, 0},
    {OPT_MATCHONECHAR, OPT_AT(MatchOneChar), charType, 0, ENV_MACOS, CLIENT_ANY, VALID_COMBINED, ruleFunction, 0, 0, transformNone, optcbMatchChar, 0},
    {OPT_MAXCMDRETRIES, OPT_AT(maxCmdRetries), kxInt16Type, 0, ENV_ANY, 0x115, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 0, 9999, transformNone, optcbGeneral, 0},
    {OPT_MAXRECALLDAEMONS, OPT_AT(maxRecallDaemons), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleMinMax, 2, 99, transformNone, optcbGeneral, 0},
    {OPT_MAXRECONCILEPROC, OPT_AT(maxReconcileProce), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleMinMax, 1, 99, transformNone, optcbGeneral, 0},
    {OPT_MAXTHRESHOLDPROC, OPT_AT(maxThresholdProc), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleMinMax, 1, 99, transformNone, optcbGeneral, 0},
    {OPT_MIGFILEEXPIRATION, OPT_AT(migFileExpiration), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleMinMax, 0, 9999, transformNone, optcbGeneral, 0},
    {OPT_MIGRATESERVER, OPT_AT(migrateServerName), charType, 65, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleStringLength, 1, 64, transformNone, optcbGeneral, 0},
    {OPT_MINRECALLDAEMONS, OPT_AT(minRecallDaemons), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleMinMax, 1, 99, transformNone, optcbGeneral, 0},
    {OPT_MODEMTYPE, OPT_AT(modemType), charType, 11, ENV_RBS, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleStringLength, 1, 10, transformNone, optcbGeneral, 0},
    {OPT_MEMORYEFFICIENTBACKUP, OPT_AT(slowIncr), kxBoolType, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_NAMEDPIPENAME, OPT_AT(pipeName), charType, 64, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleStringLength, 1, 63, transformNone, optcbGeneral, 0},
    {OPT_NETBIOSBUFFERSIZE, OPT_AT(netbiosBufSize), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 1, 31, transformKilobyteToByte, optcbGeneral, 0},
    {OPT_NETBIOSNAME, OPT_AT(netbiosName), charType, 17, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleStringLength, 1, 16, transformNone, optcbGeneral, 0},
    {OPT_NETBIOSSERVERNAME, OPT_AT(serverbiosName), charType, 17, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleStringLength, 1, 16, transformNone, optcbGeneral, 0},
    {OPT_NETBIOSTIMEOUT, OPT_AT(netbiosTimeout), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 0, 120, transformNone, optcbGeneral, 0},
    {OPT_NODENAME, OPT_AT(machineName), charType, 65, ENV_ANY, 0x175, VALID_COMBINED | VALID_SYSTEM, ruleFunction, 0, 0, transformNone, optcbMachineName, 0},
    {OPT_NUMBERFORMAT, OPT_AT(number_format), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_USER, ruleFormat, 0, 0, transformNumberFormat, optcbGeneral, 0},
    {OPT_NWPWFILE, OPT_AT(nwpwfile), kxBoolType, 0, ENV_NETWARE, CLIENT_ANY, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_NWUSER, OPT_AT(nwPasswords), nwPasswordEntryPtrType, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleFunction, 0, 0, transformNone, optcbNWUser, 0},
    {OPT_NWWAITONERROR, OPT_AT(nwWaitOnError), kxBoolType, 0, ENV_NETWARE, CLIENT_ANY, VALID_ANY, ruleToggle, 0, 1, transformNone, optcbGeneral, 0},
    {OPT_NWIGNORECOMPRESSBIT, OPT_AT(nwIgnoreCompress), kxBoolType, 0, ENV_NETWARE, CLIENT_ANY, VALID_ANY, ruleToggle, 1, 0, transformNwIgnoreCompressBit, optcbGeneral, 0},
    {OPT_NFSTIMEOUT, OPT_AT(NFStimeout), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleMinMax, 0, 120, transformNone, optcbGeneral, 0},
    {OPT_OPTIONFORMAT, OPT_AT(ShortOptForm), kxInt32Type, 0, ENV_ANY, 0x20, VALID_COMBINED | VALID_USER, ruleShortOptForm, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_OPTFILE, OPT_AT(optFileName), charType, 1025, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleOptFile, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_HVZLANVAULTACPSUPPORT, OPT_AT(lanVaultAcpSupport), kxUint32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_USER, ruleFunction, 0, 0, transformNone, optcbHVZLSACP, 0},
    {OPT_PARTNERLUNAME, OPT_AT(partner_LU_name), charType, 18, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleQuotedStringLength, 1, 17, transformNoUpper, optcbGeneral, 0},
    {OPT_PASSWORD, OPT_AT(curVerifier), charType, 65, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleStringLength, 0, 64, transformNone, optcbGeneral, OPT_ROW_SECRET},
    {OPT_PASSWORDACCESS, OPT_AT(passwordAccess), kxInt32Type, 0, ENV_ANY, 0x155, VALID_ANY, rulePasswordAccess, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_PASSWORDDIR, OPT_AT(kx_pw), charType, 768, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleQuotedStringLength, 0, 767, transformNoUpper, optcbGeneral, 0},
    {OPT_PHONENUMBER, OPT_AT(phoneNumber), charType, 41, ENV_RBS, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleQuotedStringLength, 1, 40, transformPhoneNumber, optcbGeneral, 0},
    {OPT_POSTNSCHEDULECMD, OPT_AT(postNScheduleCmd), charType, 1025, ENV_ANY, 0x115, VALID_COMBINED | VALID_SYSTEM, ruleQuotedStringLength, 0, 1024, transformScheduleCmd, optcbGeneral, 0},
    {OPT_POSTSCHEDULECMD, OPT_AT(postScheduleCmd), charType, 1025, ENV_ANY, 0x115, VALID_COMBINED | VALID_SYSTEM, ruleQuotedStringLength, 0, 1024, transformScheduleCmd, optcbGeneral, 0},
    {OPT_PRENSCHEDULECMD, OPT_AT(preNScheduleCmd), charType, 1025, ENV_ANY, 0x115, VALID_COMBINED | VALID_SYSTEM, ruleQuotedStringLength, 0, 1024, transformScheduleCmd, optcbGeneral, 0},
    {OPT_PRESCHEDULECMD, OPT_AT(preScheduleCmd), charType, 1025, ENV_ANY, 0x115, VALID_COMBINED | VALID_SYSTEM, ruleQuotedStringLength, 0, 1024, transformScheduleCmd, optcbGeneral, 0},
    {OPT_PROCESSORUTILIZATION, OPT_AT(maxTimeSlice), kxInt32Type, 0, ENV_ANY, 0x115, VALID_COMBINED | VALID_SYSTEM, ruleIsDigit, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_KZTGATEWAYNAME, OPT_AT(kztGatewayName), charType, 17, ENV_ANY, CLIENT_ANY, VALID_COMBINED, ruleStringLength, 1, 16, transformNone, optcbGeneral, 0},
    {OPT_KZTHOSTNODE, OPT_AT(kztHostNode), charType, 9, ENV_ANY, CLIENT_ANY, VALID_COMBINED, ruleStringLength, 1, 8, transformNone, optcbGeneral, 0},
    {OPT_QUERYSCHEDPERIOD, OPT_AT(querySchedPeriod), kxInt16Type, 0, ENV_ANY, 0x115, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 1, 9999, transformNone, optcbGeneral, 0},
    {OPT_QUIET, OPT_AT(msgMode), kxInt32Type, 0, ENV_ANY, 0x125, VALID_COMBINED | VALID_USER, ruleNotNull, 0, 0, transformQuietVerbose, optcbGeneral, 0},
    {OPT_RECONCILEINTERVAL, OPT_AT(reconcileInterval), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleMinMax, 0, 9999, transformNone, optcbGeneral, 0},
    {OPT_REGBACKUPDIR, OPT_AT(regBackupRootDir), charPtrType, 0, ENV_WINNT, 0x115, VALID_COMBINED | VALID_USER, ruleQuotedStringLength, 0, 768, transformNone, optcbGeneral, 0},
    {OPT_REGSAVEDIR, OPT_AT(regSaveRootDir), charPtrType, 0, ENV_WINNT, 0x115, VALID_COMBINED | VALID_USER, ruleQuotedStringLength, 0, 768, transformNone, optcbGeneral, 0},
    {OPT_REPLACE, OPT_AT(replace), kxInt32Type, 0, ENV_ANY, 0x105, VALID_COMBINED | VALID_USER, ruleToggle, 2, 3, transformReplace, optcbGeneral, 0},
    {OPT_RESTOREMIGSTATE, OPT_AT(restoreMigState), kxBoolType, 0, ENV_SPACEMGT, CLIENT_ANY, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_RETRYPERIOD, OPT_AT(retryPeriod), kxInt16Type, 0, ENV_ANY, 0x115, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 1, 9999, transformNone, optcbGeneral, 0},
    {OPT_RUNASSERVICE, OPT_AT(bRunAsService), kxBoolType, 0, ENV_WINNT, 0x101, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_SCHEDCOMPLETEACTION, OPT_AT(schedCompleteAction), kxUint8Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleNotNull, 0, 0, transformSchedCompleteAction, optcbGeneral, 0},
    {OPT_SCHEDLOGNAME, OPT_AT(schedLogName), charType, 1025, ENV_ANY, 0x115, VALID_COMBINED | VALID_SYSTEM, ruleQuotedStringLength, 1, 1024, transformNone, optcbGeneral, 0},
    {OPT_SCHEDLOGRETENTION, OPT_AT(schedLogRetDays), kxUint16Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleFunction, 0, 0, transformNone, optcbLogRetention, 0},
    {OPT_SCHEDMODE, OPT_AT(schedMode), kxInt32Type, 0, ENV_ANY, 0x155, VALID_COMBINED | VALID_SYSTEM, ruleNotNull, 0, 0, transformSchedMode, optcbGeneral, 0},
    {OPT_SCHEDRUNS, OPT_AT(scheduledRuns), kxUint16Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleFunction, 0, 0, transformNone, optcbSchedRuns, 0},
    {OPT_SCROLLLINES, OPT_AT(ScrollLines), kxInt32Type, 0, ENV_ANY, 0x1, VALID_ANY, ruleMinMax, 1, 80, transformNone, optcbGeneral, 0},
    {OPT_SCROLLPROMPT, OPT_AT(PromptOnScroll), kxBoolType, 0, ENV_ANY, 0x1, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_SERVERNAME, OPT_AT(serverName), charType, 65, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_USER, ruleStringLength, 1, 64, transformNone, optcbGeneral, 0},
    {OPT_SHMPORT, OPT_AT(shmPortNum), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 1000, 32767, transformNone, optcbGeneral, 0},
    {OPT_SHMQUEUENAME, OPT_AT(servqueueName), charType, 32, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleStringLength, 1, 31, transformNone, optcbGeneral, 0},
    {OPT_SKIPLANVAULTERACP, OPT_AT(skipLanVaulterACP), kxBoolType, 0, ENV_OLM, 0x115, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_SLIPDESTADDRESS, OPT_AT(slipDestAddress), charType, 16, ENV_RBS, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleStringLength, 1, 15, transformNoUpper, optcbGeneral, 0},
    {OPT_SLIPHOSTADDRESS, OPT_AT(slipHostAddress), charType, 16, ENV_RBS, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleStringLength, 1, 15, transformNoUpper, optcbGeneral, 0},
    {OPT_SLIPINTERFACE, OPT_AT(slipInterface), charType, 4, ENV_RBS, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleStringLength, 1, 3, transformNoUpper, optcbGeneral, 0},
    {OPT_SLOWINCREMENTAL, OPT_AT(slowIncr), kxBoolType, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_SUBDIR, OPT_AT(subdir), kxInt32Type, 0, ENV_ANY, 0x131, VALID_COMBINED | VALID_USER, ruleToggle, 1, 2, transformNone, optcbGeneral, 0},
    {OPT_SYMBOLICDESTINATION, OPT_AT(sym_dest_name), charType, 9, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleStringLength, 1, 8, transformFullSpace, optcbGeneral, 0},
    {OPT_TAPEPROMPT, OPT_AT(tapePrompt), kxBoolType, 0, ENV_ANY, 0x175, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_TCPBUFFSIZE, OPT_AT(tcpBuffSize), kxUint32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleTcpBufferSize, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_TCPCLIENTADDRESS, OPT_AT(tcpClientAddr), charType, 65, ENV_ANY, 0x115, VALID_COMBINED | VALID_SYSTEM, ruleStringLength, 1, 64, transformNone, optcbGeneral, 0},
    {OPT_TCPCLIENTPORT, OPT_AT(tcpClientPortNum), kxInt32Type, 0, ENV_ANY, 0x115, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 1000, 32767, transformNone, optcbGeneral, 0},
    {OPT_TCPDEBUG, OPT_AT(tcpDebug), kxBoolType, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_TCPNODELAY, OPT_AT(tcpDelay), kxBoolType, 0, ENV_KWEL | ENV_WINNT, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_TCPPORT, OPT_AT(tcpPortNum), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 1000, 32767, transformNone, optcbGeneral, 0},
    {OPT_TCPSERVERADDRESS, OPT_AT(tcpServerAddr), charType, 65, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleStringLength, 1, 64, transformNone, optcbGeneral, 0},
    {OPT_TCPWINDOWSIZE, OPT_AT(tcpWindowSize), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 1, 2048, transformTcpWindowSize, optcbGeneral, 0},
    {OPT_TESTFLAGS, OPT_NOWHERE, kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleFunction, 0, 0, transformTestFlag, optcbFlag, 0},
    {OPT_TFLAGS, OPT_NOWHERE, kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleFunction, 0, 0, transformTraceFlag, optcbFlag, 0},
    {OPT_TIMEFORMAT, OPT_AT(time_format), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_USER, ruleFormat, 0, 0, transformTimeFormat, optcbGeneral, 0},
    {OPT_TPNAME, OPT_AT(TP_name), charType, 65, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleStringLength, 0, 64, transformNoUpper, optcbGeneral, 0},
    {OPT_TRACEFILE, OPT_NOWHERE, kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_USER, ruleFunction, 0, 0, transformTraceFile, optcbFlag, 0},
    {OPT_TRACEFLAGS, OPT_NOWHERE, kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleFunction, 0, 0, transformTraceFlag, optcbFlag, 0},
    {OPT_TRACEMAX, OPT_AT(maxTraceLength), kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_USER, ruleDefMinMax, 10, 10000, transformTraceFileLength, optcbGeneral, 0},
    {OPT_TXNBYTELIMIT, OPT_AT(maxTxnByteLimit), kxUint64Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 300, 2097152, transformKilobyteToByte, optcbGeneral, 0},
    {OPT_USELARGEBUFFERS, OPT_AT(useExtendedDataVerb), kxBoolType, 0, ENV_LARGEBUFFERS, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_USERS, OPT_AT(users), charPtrType, 0, ENV_THIS_PLATFORM, 0x105, VALID_COMBINED | VALID_SYSTEM, ruleFunction, 0, 0, transformNone, optcbUserGroup, 0},
    {OPT_USEUNCNAMES, OPT_AT(bUseUNCNames), kxBoolType, 0, ENV_ANY, 0x115, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_VERBOSE, OPT_AT(msgMode), kxInt32Type, 0, ENV_ANY, 0x125, VALID_COMBINED | VALID_USER, ruleNotNull, 4, 0, transformQuietVerbose, optcbGeneral, 0},
    {OPT_VIEWERBUFFSIZE, OPT_AT(ViewerBufferSize), kxInt32Type, 0, ENV_RBSGUI, CLIENT_ANY, VALID_ANY, ruleMinMax, 4, 64, transformKilobyteToByte, optcbGeneral, 0},
    {OPT_VIRTUALMOUNTPOINT, OPT_NOWHERE, kxInt32Type, 0, ENV_THIS_PLATFORM, 0x125, VALID_ANY, ruleFunction, 0, 0, transformNone, optcbMountPoint, 0},
    {OPT_VIRTUALROOTUSER, OPT_AT(virutalRootUser), kxBoolType, 0, ENV_THIS_PLATFORM, 0x145, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_VIRTUALNODENAME, OPT_AT(machineName), charType, 65, ENV_ANY, 0x175, VALID_COMBINED | VALID_USER, ruleFunction, 0, 0, transformNone, optcbMachineName, 0},
    {OPT_KELDWINDOWPROB, OPT_AT(keldFixpack17), kxBoolType, 0, ENV_OLM, CLIENT_ANY, VALID_ANY, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_ALL, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_ARCHMC, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_DELETEFILES, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_DESCRIPTION, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_DETAIL, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_ANY, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_DIRSONLY, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_FILESONLY, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_FROMDATE, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_FROMNODE, OPT_AT(fromNode), charType, 65, ENV_ANY, 0x41, VALID_NONE, ruleStringLength, 1, 64, transformNone, optcbGeneral, 0},
    {OPT_FROMOWNER, OPT_AT(fromOwner), charType, 65, ENV_ANY, 0x41, VALID_NONE, ruleStringLength, 1, 64, transformNone, optcbGeneral, 0},
    {OPT_FROMTIME, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_IFNEWER, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_INACTIVE, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_INCRBYDATE, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_LATEST, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_NOPROMPT, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_NOTRACE, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_OFF, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_ON, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_PICK, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_PRESERVEPATH, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_ID_422, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_TODATE, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_TOTIME, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_VOLINFORMATION, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_PITDATE, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_PITTIME, OPT_NOWHERE, charType, 0, ENV_ANY, 0x1, VALID_NONE, ruleNone, 0, 0, transformNone, optcbGeneral, 0},
    {OPT_USEUNICODEFILENAMES, OPT_AT(useUnicodeFileNames), kxBoolType, 0, ENV_WINNT, 0x115, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_SKIPNTPERMISSIONS, OPT_AT(skipNTPermissions), kxBoolType, 0, ENV_WINNT, 0x155, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_SKIPNTSECURITYCRC, OPT_AT(skipNTSecurityCRC), kxBoolType, 0, ENV_WINNT, 0x155, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_MINMIGFILESIZE, OPT_AT(minMigFileSize), kxUint64Type, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 0, 4294967295, transformKilobyteToByte, optcbGeneral, 0},
    {OPT_OVERLAPRECALL, OPT_AT(overlapRecall), kxBoolType, 0, ENV_ANY, CLIENT_ANY, VALID_COMBINED | VALID_SYSTEM, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_HTTPPORT, OPT_AT(httpPort), kxInt32Type, 0, ENV_ANY, 0x80, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 1000, 32767, transformNone, optcbGeneral, 0},
    {OPT_HTTPSPORT, OPT_AT(httpsPort), kxInt32Type, 0, ENV_ANY, 0x80, VALID_COMBINED | VALID_SYSTEM, ruleMinMax, 1000, 32767, transformNone, optcbGeneral, 0},
    {OPT_REVOKEREMOTEACCESS, OPT_AT(remoteAccessClasses), kxUint16Type, 0, ENV_ANY, 0x100, VALID_COMBINED | VALID_SYSTEM | VALID_USER, ruleNone, 0, 0, transformNone, optcbRevokeAccess, 0},
    {OPT_FASTQUERYBACKUP, OPT_AT(fastQueryBackup), kxInt32Type, 0, ENV_ANY, 0x40, VALID_NONE, ruleToggle, 1, 2, transformNone, optcbGeneral, 0},
    {OPT_ALLOWWILDCARDCH, OPT_AT(allowWildcardCh), kxInt32Type, 0, ENV_ANY, 0x40, VALID_NONE, ruleToggle, 1, 2, transformNone, optcbGeneral, 0},
    {OPT_ACTIVATEKEY, OPT_AT(bActivateKey), kxBoolType, 0, ENV_WINNT, 0x155, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_E2AOBJNAME, OPT_AT(e2aObjName), kxInt32Type, 0, ENV_ANY, 0x40, VALID_NONE, ruleToggle, 1, 2, transformNone, optcbGeneral, 0},
    {OPT_CLUSTERNODE, OPT_AT(bClusterNode), kxBoolType, 0, ENV_WINNT, 0x155, VALID_COMBINED | VALID_USER, ruleToggle, 1, 0, transformNone, optcbGeneral, 0},
    {OPT_LASTENTRY, OPT_NOWHERE, kxInt32Type, 0, ENV_ANY, CLIENT_ANY, VALID_ANY, ruleLast, 0, 0, transformNone, optcbGeneral, 0},
};

// Keyword table, in lookup order: the first row whose keyword the token
// abbreviates wins, so the order is part of the data. Columns: keyword,
// minimum abbreviation, id, server-administered.
extern constexpr optSharedOptionEntry optSharedOptionTable[OPT_KEYWORD_TABLE_ENTRIES] = {
    {"HTRMBUFFERSIZE", 5, OPT_HTRMBUFFERSIZE, 0},
    {"HTRMCHECKSUM", 6, OPT_HTRMCHECKSUM, 0},
    {"HTRMCMLLAPI", 11, OPT_HTRMCMLLAPI, 0},
    {"HTRMHOSTCMDPAUSE", 12, OPT_HTRMHOSTCMDPAUSE, 0},
    {"HTRMHOSTCOMMAND", 10, OPT_HTRMHOSTCOMMAND, 0},
    {"HTRMHOSTENDCOMMAND", 9, OPT_HTRMHOSTENDCOMMAND, 0},
    {"HTRMHOSTTIMEOUT", 10, OPT_HTRMHOSTTIMEOUT, 0},
    {"HTRMLOGICALTERMINALID", 5, OPT_HTRMLOGICALTERMINALID, 0},
    {"QRXCOMMBUFFERBYTES", 4, OPT_QRXCOMMBUFFERBYTES, 0},
    {"QRXPARTNERLUNAME", 4, OPT_QRXPARTNERLUNAME, 0},
    {"QRXSENDBUFFERBYTES", 4, OPT_QRXSENDBUFFERBYTES, 0},
    {"QRXTPNAME", 4, OPT_QRXTPNAME, 0},
    {"ACTIVATEKEY", 8, OPT_ACTIVATEKEY, 0},
    {"ADMINPROMPTNL", 6, OPT_ADMINPROMPTNL, 0},
    {"AFSBACKUPMNTPNT", 4, OPT_AFSBACKUPMNTPNT, 0},
    {"ALL", 2, OPT_ALL, 0},
    {"ALLOWWILDCARDCH", 15, OPT_ALLOWWILDCARDCH, 0},
    {"ARCHIVESERVER", 8, OPT_ARCHIVESERVER, 0},
    {"ARCHMC", 5, OPT_ARCHMC, 0},
    {"AUTOMOUNT", 5, OPT_AUTOMOUNT, 0},
    {"BACKUPEVENTLOG", 7, OPT_BACKUPEVENTLOG, 0},
    {"BACKUPREGISTRY", 7, OPT_BACKUPREGISTRY, 0},
    {"BACKUPSERVER", 7, OPT_BACKUPSERVER, 0},
    {"BOOKS", 5, OPT_BOOKS, 1},
    {"CHANGINGRETRIES", 3, OPT_CHANGINGRETRIES, 1},
    {"CHECKTHRESHOLDS", 3, OPT_CHECKTHRESHOLDS, 0},
    {"CLIENTUSE", 6, OPT_CLIENTUSE, 0},
    {"CLUSTERNODE", 7, OPT_CLUSTERNODE, 0},
    {"COMMMETHOD", 5, OPT_COMMMETHOD, 0},
    {"COMMRESTARTDURATION", 12, OPT_COMMRESTARTDURATION, 0},
    {"COMMRESTARTINTERVAL", 12, OPT_COMMRESTARTINTERVAL, 0},
    {"COMPORT", 5, OPT_COMPORT, 0},
    {"COMPRESSALWAYS", 9, OPT_COMPRESSALWAYS, 1},
    {"COMPRESSION", 9, OPT_COMPRESSION, 1},
    {"CONFIRMBTWDATAVERB", 8, OPT_CONFIRMBTWDATAVERB, 0},
    {"CONFIRMFILESIZE", 8, OPT_CONFIRMFILESIZE, 0},
    {"CPICBUFFERSIZE", 5, OPT_CPICBUFFERSIZE, 0},
    {"CPICMODENAME", 5, OPT_CPICMODENAME, 0},
    {"DATEFORMAT", 4, OPT_DATEFORMAT, 0},
    {"DEFAULTSERVER", 8, OPT_DEFAULTSERVER, 0},
    {"DELETEFILES", 3, OPT_DELETEFILES, 0},
    {"DESCRIPTION", 3, OPT_DESCRIPTION, 0},
    {"DETAIL", 3, OPT_DETAIL, 0},
    {"DFSBACKUPMNTPNT", 4, OPT_DFSBACKUPMNTPNT, 0},
    {"DFSINCLEXCL", 4, OPT_DFSINCLEXCL, 0},
    {"DIALMODE", 5, OPT_DIALMODE, 0},
    {"DIRMC", 4, OPT_DIRMC, 1},
    {"DIRSONLY", 2, OPT_DIRSONLY, 0},
    {"DOMAIN", 3, OPT_DOMAIN, 1},
    {"DOTDIRCHECK", 6, OPT_DOTDIRCHECK, 1},
    {"BVTCDEFAULTCOMMAND", 7, OPT_BVTCDEFAULTCOMMAND, 1},
    {"DTESPEED", 3, OPT_DTESPEED, 0},
    {"E2AOBJNAME", 10, OPT_E2AOBJNAME, 0}, // a minimum of 11 would make the 10-letter keyword unmatchable
    {"EDITOR", 2, OPT_EDITOR, 0},
    {"ENDTXNWAIT", 7, OPT_ENDTXNWAIT, 0},
    {"ERRORLOGNAME", 9, OPT_ERRORLOGNAME, 0},
    {"ERRORLOGRETENTION", 9, OPT_ERRORLOGRETENTION, 0},
    {"ERRORPROG", 6, OPT_ERRORPROG, 0},
    {"EVENTBACKUPDIR", 6, OPT_EVENTBACKUPDIR, 0},
    {"EVENTLOGGING", 6, OPT_EVENTLOGGING, 0},
    {"EVENTRESTOREDIR", 6, OPT_EVENTRESTOREDIR, 0},
    {"EXCLUDE", 7, OPT_EXCLUDE, 0},
    {"EXCLUDE.BACKUP", 9, OPT_EXCLUDE_BACKUP, 0},
    {"EXCLUDE.DIR", 9, OPT_EXCLUDE_DIR, 0},
    {"EXCLUDE.FILE", 9, OPT_EXCLUDE_FILE, 0},
    {"EXCLUDE.FILE.BACKUP", 14, OPT_EXCLUDE_FILE_BACKUP, 0},
    {"EXCLUDE.FILE.SPACEMGMT", 14, OPT_EXCLUDE_FILE_SPACEMGMT, 0},
    {"EXCLUDE.FS", 10, OPT_EXCLUDE_FS, 0},
    {"EXCLUDE.SPACEMGMT", 9, OPT_EXCLUDE_SPACEMGMT, 0},
    {"FASTQUERYBACKUP", 5, OPT_FASTQUERYBACKUP, 0},
    {"FILESONLY", 6, OPT_FILESONLY, 0},
    {"FILESPACE", 6, OPT_FILESPACE, 0},
    {"FILTERFS", 4, OPT_FILTERFS, 0},
    {"FOLLOWSYMBOLIC", 3, OPT_FOLLOWSYMBOLIC, 0},
    {"ARCHSYMLINKASFILE", 8, OPT_ARCHSYMLINKASFILE, 1},
    {"FROMDATE", 5, OPT_FROMDATE, 0},
    {"FROMNODE", 5, OPT_FROMNODE, 0},
    {"FROMOWNER", 5, OPT_FROMOWNER, 0},
    {"FROMTIME", 5, OPT_FROMTIME, 0},
    {"FSTYPES", 6, OPT_FSTYPES, 0},
    {"GROUPS", 2, OPT_GROUPS, 0},
    {"GUIFILESYSINFO", 4, OPT_GUIFILESYSINFO, 0},
    {"GUITREEVIEWAFTERBACKUP", 8, OPT_GUITREEVIEWAFTERBACKUP, 0},
    {"HTTPPORT", 4, OPT_HTTPPORT, 0},
    {"HTTPSPORT", 5, OPT_HTTPSPORT, 0},
    {"PLVSNAME", 5, OPT_PLVSNAME, 0},
    {"IFNEWER", 3, OPT_IFNEWER, 0},
    {"INACTIVE", 3, OPT_INACTIVE, 0},
    {"INCLEXCL", 5, OPT_INCLEXCL, 1},
    {"INCLUDE", 7, OPT_INCLUDE, 0},
    {"INCLUDE.FILE", 9, OPT_INCLUDE_FILE, 0},
    {"INCRBYDATE", 4, OPT_INCRBYDATE, 0},
    {"IPXBUFFERSIZE", 4, OPT_IPXBUFFERSIZE, 0},
    {"IPXSERVERADDRESS", 5, OPT_IPXSERVERADDRESS, 0},
    {"IPXSOCKET", 5, OPT_IPXSOCKET, 0},
    {"KERNELMESSAGES", 4, OPT_KERNELMESSAGES, 0},
    {"LANADAPTER", 4, OPT_LANADAPTER, 0},
    {"LANGUAGE", 4, OPT_LANGUAGE, 0},
    {"LATEST", 3, OPT_LATEST, 0},
    {"LOGO", 4, OPT_LOGO, 0},
    {"LARGECOMMBUFFERS", 8, OPT_LARGECOMMBUFFERS, 0},
    {"MACHINENAME", 4, OPT_MACHINENAME, 0},
    {"MAILPROG", 4, OPT_MAILPROG, 0},
    {"MAKESPARSEFILE", 6, OPT_MAKESPARSEFILE, 0},
    {"MATCHALLCHAR", 6, OPT_MATCHALLCHAR, 0},
    {"MATCHONECHAR", 6, OPT_MATCHONECHAR, 0},
    {"MAXCMDRETRIES", 7, OPT_MAXCMDRETRIES, 1},
    {"MAXRECALLDAEMONS", 7, OPT_MAXRECALLDAEMONS, 0},
    {"MAXRECONCILEPROC", 7, OPT_MAXRECONCILEPROC, 0},
    {"MAXTHRESHOLDPROC", 4, OPT_MAXTHRESHOLDPROC, 0},
    {"MEMORYEFFICIENTBACKUP", 8, OPT_MEMORYEFFICIENTBACKUP, 1},
    {"MIGFILEEXPIRATION", 4, OPT_MIGFILEEXPIRATION, 0},
    {"MIGRATESERVER", 4, OPT_MIGRATESERVER, 0},
    {"MINMIGFILESIZE", 4, OPT_MINMIGFILESIZE, 0},
    {"MINRECALLDAEMONS", 4, OPT_MINRECALLDAEMONS, 0},
    {"MODEMTYPE", 6, OPT_MODEMTYPE, 0},
    {"NAMEDPIPENAME", 3, OPT_NAMEDPIPENAME, 0},
    {"NETBIOSBUFFERSIZE", 8, OPT_NETBIOSBUFFERSIZE, 0},
    {"NETBIOSNAME", 8, OPT_NETBIOSNAME, 0},
    {"NETBIOSSERVERNAME", 8, OPT_NETBIOSSERVERNAME, 0},
    {"NETBIOSTIMEOUT", 8, OPT_NETBIOSTIMEOUT, 0},
    {"NFSTIMEOUT", 7, OPT_NFSTIMEOUT, 1},
    {"NODENAME", 3, OPT_NODENAME, 0},
    {"NOPROMPT", 3, OPT_NOPROMPT, 0},
    {"NOTRACE", 3, OPT_NOTRACE, 0},
    {"NUMBERFORMAT", 3, OPT_NUMBERFORMAT, 0},
    {"NWIGNORECOMPRESSBIT", 11, OPT_NWIGNORECOMPRESSBIT, 0},
    {"NWPWFILE", 5, OPT_NWPWFILE, 0},
    {"NWUSER", 4, OPT_NWUSER, 0},
    {"NWWAITONERROR", 3, OPT_NWWAITONERROR, 0},
    {"OFF", 2, OPT_OFF, 0},
    {"ON", 2, OPT_ON, 0},
    {"OPTIONFORMAT", 7, OPT_OPTIONFORMAT, 0},
    {"OPTFILE", 7, OPT_OPTFILE, 0},
    {"HVZLANVAULTACPSUPPORT", 13, OPT_HVZLANVAULTACPSUPPORT, 0},
    {"OVERLAPRECALL", 2, OPT_OVERLAPRECALL, 0},
    {"PARTNERLUNAME", 3, OPT_PARTNERLUNAME, 0},
    {"PASSWORD", 3, OPT_PASSWORD, 0},
    {"PASSWORDACCESS", 9, OPT_PASSWORDACCESS, 0},
    {"PASSWORDDIR", 11, OPT_PASSWORDDIR, 0},
    {"PHONENUMBER", 6, OPT_PHONENUMBER, 0},
    {"PICK", 2, OPT_PICK, 0},
    {"PITDATE", 4, OPT_PITDATE, 0},
    {"PITTIME", 4, OPT_PITTIME, 0},
    {"POSTNSCHEDULECMD", 5, OPT_POSTNSCHEDULECMD, 1},
    {"POSTSCHEDULECMD", 5, OPT_POSTSCHEDULECMD, 1},
    {"PP", 2, OPT_PP, 0},
    {"PRENSCHEDULECMD", 4, OPT_PRENSCHEDULECMD, 1},
    {"PRESCHEDULECMD", 4, OPT_PRESCHEDULECMD, 1},
    {"PRESERVEPATH", 6, OPT_PRESERVEPATH, 0},
    {"PROCESSORUTILIZATION", 9, OPT_PROCESSORUTILIZATION, 0},
    {"KZTGATEWAYNAME", 4, OPT_KZTGATEWAYNAME, 0},
    {"KZTHOSTNODE", 4, OPT_KZTHOSTNODE, 0},
    {"QUERYSCHEDPERIOD", 8, OPT_QUERYSCHEDPERIOD, 1},
    {"QUIET", 5, OPT_QUIET, 1},
    {"RECONCILEINTERVAL", 4, OPT_RECONCILEINTERVAL, 0},
    {"REGBACKUPDIR", 10, OPT_REGBACKUPDIR, 0},
    {"REGSAVEDIR", 8, OPT_REGSAVEDIR, 0},
    {"REPLACE", 3, OPT_REPLACE, 0},
    {"RESTOREMIGSTATE", 4, OPT_RESTOREMIGSTATE, 0},
    {"RETRYPERIOD", 6, OPT_RETRYPERIOD, 1},
    {"REVOKEREMOTEACCESS", 6, OPT_REVOKEREMOTEACCESS, 0},
    {"RUNASSERVICE", 6, OPT_RUNASSERVICE, 1},
    {"SCHEDCOMPLETEACTION", 8, OPT_SCHEDCOMPLETEACTION, 0},
    {"SCHEDLOGNAME", 9, OPT_SCHEDLOGNAME, 0},
    {"SCHEDLOGRETENTION", 9, OPT_SCHEDLOGRETENTION, 0},
    {"SCHEDMODE", 8, OPT_SCHEDMODE, 1},
    {"SCHEDRUNS", 8, OPT_SCHEDRUNS, 0},
    {"SCROLLLINES", 7, OPT_SCROLLLINES, 1},
    {"SCROLLPROMPT", 7, OPT_SCROLLPROMPT, 1},
    {"SERVERNAME", 2, OPT_SERVERNAME, 0},
    {"SHMPORT", 4, OPT_SHMPORT, 0},
    {"SHMQUEUENAME", 4, OPT_SHMQUEUENAME, 0},
    {"SKIPLANVAULTERACP", 2, OPT_SKIPLANVAULTERACP, 0},
    {"SKIPNTPERMISSIONS", 7, OPT_SKIPNTPERMISSIONS, 0},
    {"SKIPNTSECURITYCRC", 7, OPT_SKIPNTSECURITYCRC, 0},
    {"SLIPDESTADDRESS", 5, OPT_SLIPDESTADDRESS, 0},
    {"SLIPHOSTADDRESS", 5, OPT_SLIPHOSTADDRESS, 0},
    {"SLIPINTERFACE", 5, OPT_SLIPINTERFACE, 0},
    {"SLOWINCREMENTAL", 4, OPT_SLOWINCREMENTAL, 1},
    {"SUBDIR", 2, OPT_SUBDIR, 1},
    {"SYMBOLICDESTINATION", 3, OPT_SYMBOLICDESTINATION, 0},
    {"TAPEPROMPT", 5, OPT_TAPEPROMPT, 1},
    {"TCPBUFFSIZE", 4, OPT_TCPBUFFSIZE, 0},
    {"TCPCLIENTADDRESS", 10, OPT_TCPCLIENTADDRESS, 0},
    {"TCPCLIENTPORT", 10, OPT_TCPCLIENTPORT, 0},
    {"TCPDEBUG", 4, OPT_TCPDEBUG, 0},
    {"TCPNODELAY", 4, OPT_TCPNODELAY, 0},
    {"TCPPORT", 4, OPT_TCPPORT, 0},
    {"TCPSERVERADDRESS", 4, OPT_TCPSERVERADDRESS, 0},
    {"TCPWINDOWSIZE", 4, OPT_TCPWINDOWSIZE, 0},
    {"TESTFLAGS", 2, OPT_TESTFLAGS, 0},
    {"TFLAGS", 2, OPT_TFLAGS, 0},
    {"TIMEFORMAT", 4, OPT_TIMEFORMAT, 0},
    {"TODATE", 3, OPT_TODATE, 0},
    {"TOTIME", 3, OPT_TOTIME, 0},
    {"TPNAME", 2, OPT_TPNAME, 0},
    {"TRACEFILE", 7, OPT_TRACEFILE, 0},
    {"TRACEFLAGS", 7, OPT_TRACEFLAGS, 1},
    {"TRACEMAX", 6, OPT_TRACEMAX, 1},
    {"TXNBYTELIMIT", 4, OPT_TXNBYTELIMIT, 1},
    {"USELARGEBUFFERS", 6, OPT_USELARGEBUFFERS, 0},
    {"USERS", 4, OPT_USERS, 0},
    {"USEUNCNAMES", 6, OPT_USEUNCNAMES, 0},
    {"VERBOSE", 2, OPT_VERBOSE, 1},
    {"VIEWERBUFFSIZE", 4, OPT_VIEWERBUFFSIZE, 0},
    {"VIRTUALMOUNTPOINT", 8, OPT_VIRTUALMOUNTPOINT, 0},
    {"VIRTUALNODENAME", 8, OPT_VIRTUALNODENAME, 0},
    {"VIRTUALROOTUSER", 8, OPT_VIRTUALROOTUSER, 0},
    {"VOLINFORMATION", 3, OPT_VOLINFORMATION, 0},
    {"KELDWINDOWPROB", 7, OPT_KELDWINDOWPROB, 0},
    {"USEUNICODEFILENAMES", 11, OPT_USEUNICODEFILENAMES, 0},
    {"ZZZLASTENTRY", 3, OPT_LASTENTRY, 0},
};
// clang-format on

namespace {

// Gives the number of bytes a scalar value type takes in the option block, and 0 for a type whose
// width cannot be told from the type alone: the length of charType comes from the row's size
// column, and pointers are measured in fieldFits. The last branch of fieldFits is the caller,
// after boolean, unsigned character, character and pointer rows have been settled there. It is
// constexpr because the table check runs while compiling. A new scalar value type needs a case
// here before an option row can use it with a field.
constexpr u32 widthOf(optValueType t)
{
    // The argument is an enumerator and not a C++ type, so sizeof cannot be asked and the widths
    // are written out by group. Signed and unsigned types share a group because only the width is
    // answered here; fieldFits keeps them apart by comparing the held type as well.
    switch (t) {
    // One byte. The row of SCHEDCOMPLETEACTION has kxUint8Type and gets its 1 from here. A
    // uCharType row is decided in its own case of fieldFits with the same width, so the two places
    // have to agree if the width of an unsigned character ever changes.
    case kxInt8Type:
    case kxUint8Type:
    case uCharType:
        return 1;
    // Two bytes, signed or not: MAXCMDRETRIES is a kxInt16Type row and ERRORLOGRETENTION a
    // kxUint16Type row, and both compare their field's byte count with 2. A wider field behind
    // such a row fails the build, since a store of two bytes would leave its other bytes as they
    // were.
    case kxInt16Type:
    case kxUint16Type:
        return 2;
    // Four bytes. A boolean option takes a full 32-bit word of the block and not the single byte a
    // C++ bool usually has, and an enumType value is counted as 32 bits too. Declaring such a
    // field with a smaller underlying type would make the byte comparison in fieldFits fail.
    case kxInt32Type:
    case kxUint32Type:
    case kxBoolType:
    case enumType:
        return 4;
    // Eight bytes, for options whose value can outgrow 32 bits after conversion. TXNBYTELIMIT
    // accepts up to 2097152 and then goes through transformKilobyteToByte; 2097152 times 1024 is
    // 2147483648, one more than a signed 32-bit integer can hold.
    case kxUint64Type:
        return 8;
    // A 0 is never the byte count of a real field, so a type that has no case above cannot pass
    // the comparison in fieldFits by accident. The build stops at the static_assert instead of
    // accepting a row whose width nobody has stated.
    default:
        return 0;
    }
}

// Tells whether a value type is held as a pointer. fieldFits asks it two different questions: for
// the type the field holds, to see that the field lies in the right part of the block, and for the
// type the row states, to choose the pointer comparison over the scalar one. An answer that is
// wrong for one type therefore upsets both the placement test and the width test.
constexpr bool isPointerType(optValueType t)
{
    // The range test depends on the order of the enumerators. In the order of kValueTypeNames the
    // range runs from position 10 to 17 and has enumType at 14 in its middle, which is why that
    // one is excluded by name. charPtrType at 9 stands just before the range and is tested by
    // itself, and kxUint64Type at 18 falls outside, as it must. A pointer type added after
    // nwPasswordEntryPtrType would count as a plain value until this expression is widened.
    return t == charPtrType || (t >= OptInclExclPtrType && t <= nwPasswordEntryPtrType && t != enumType);
}

// The row's value type against the type of the field it names.
constexpr bool fieldFits(const OptionTableEntry& r)
{
    // The place carries the field's side of the comparison: its offset in the block, its byte
    // count and the type it holds. The row's side is r.type and r.size. Each test below sets one
    // side against the other, and the first mismatch decides the result.
    const optPlace& p = r.place;
    // A row written with OPT_NOWHERE has no field to measure, so a byte count of 0 is enough. Its
    // type column is not compared with anything: TFLAGS says kxInt32Type, ALL says charType, and
    // both pass. The test has to come first because OPT_NO_FIELD is a marker and not a position;
    // the bounds test and the test for the block's two parts would otherwise treat it as a real
    // offset.
    if (p.offset == OPT_NO_FIELD)
        return p.bytes == 0;
    // The end of the field may coincide with the end of the block but not lie beyond it. In a
    // block of 1000 bytes, for example, a four-byte field at offset 996 ends at 1000 and passes,
    // while one at 997 ends at 1001 and is turned down.
    if (p.offset + p.bytes > sizeof(optionBlock))
        return false;
    // Pointers only in the process part, values only in the value part.
    if (isPointerType(p.held) != (p.offset >= OPT_BLOCK_VALUE_PART_SIZE))
        return false;
    // From here on the field is known to lie inside the block and in the part that suits its held
    // type. What remains is the agreement of held type, size column and byte count, and the
    // meaning of the size column depends on the type: it is an element count for charType and
    // charPtrType, it has to be 0 for the types of the default branch, and the boolean and
    // unsigned character cases do not read it.
    switch (r.type) {
    // A boolean row describes how a value is treated, while its field is an unsigned 32-bit word,
    // so the case names kxUint32Type instead of comparing with r.type. EDITOR passes this way. A
    // toggle whose row says kxInt32Type, such as FOLLOWSYMBOLIC with its values 1 and 2, takes the
    // default branch and needs a signed field. Changing the signedness of a toggle's field
    // therefore means changing the type in its row as well.
    case kxBoolType:
        return p.held == kxUint32Type && p.bytes == 4;
    // The unsigned character type needs a case of its own for the same reason as the boolean: its
    // field is recorded as kxUint8Type, so the test for equal types in the default branch would
    // reject a correct row.
    case uCharType:
        return p.held == kxUint8Type && p.bytes == 1;
    // For characters the size column is the length of the whole array, and 0 stands for a single
    // character. ARCHIVESERVER states 65, so its field must be exactly 65 bytes, which leaves one
    // byte for the terminator after the longest accepted name of 64. MATCHALLCHAR states 0 and
    // needs a field of one byte. The comparison is for equality, so lengthening the array in the
    // block without touching the row stops the build just as shortening it does.
    case charType:
        return p.held == charType && p.bytes == (r.size == 0 ? 1 : r.size);
    // Here the size column counts pointers and not bytes, with 0 again meaning one. FSTYPES states
    // 3, so its field has to be an array of three character pointers, which is 24 bytes where a
    // pointer has 8. DIRMC states 0 and needs one pointer, 8 bytes on the same platform.
    // Multiplying by sizeof keeps the rows independent of the pointer width.
    case charPtrType:
        return p.held == charPtrType && p.bytes == (r.size == 0 ? 1 : r.size) * sizeof(char*);
    // The types that are left have the same type name on both sides, so the held type can be
    // compared with r.type directly. They describe a single value, which is why a size other than
    // 0 is refused: it would suggest an array that neither of the two comparisons below allows
    // for.
    default:
        // List heads and other structure pointers must match by exact pointer type and not merely
        // by width, because they all have the same width. EXCLUDE.DIR names dirExList as
        // OptDirExclPtrType; pointing that row at fileInExList, which the EXCLUDE row uses as
        // OptInclExclPtrType, would pass a test of bytes alone and is caught by the test of the
        // held type.
        if (isPointerType(r.type))
            return p.held == r.type && r.size == 0 && p.bytes == sizeof(void*);
        // The scalar case tests the width in addition to the held type, so a place that has the
        // right type but spans more than one value is refused. For a kxInt32Type row such as
        // TCPPORT the byte count must be 4; a place of the same held type with 8 bytes would fail.
        // The width comes from widthOf, whose 0 for unlisted types makes the comparison fail.
        return p.held == r.type && r.size == 0 && p.bytes == widthOf(r.type);
    }
}

// Applies fieldFits to the option table and stops at the first row that does not agree. It gives
// just a yes or no, because its one use is the static_assert below, which accepts a constant truth
// value. When the build fails there, the message does not carry the id of the row, so the place to
// look is the row or the block field that was changed last.
constexpr bool allFieldsFit()
{
    // The loop takes its bounds from the array itself, so a new row is covered without a change
    // here. The end row is checked along with the others; it has no field and passes on its byte
    // count of 0. The table can be read in a constant expression because it is declared constexpr
    // and defined above this point, and moving it below the check or making it plain data would
    // break the build.
    for (const OptionTableEntry& r : optionTable)
        if (!fieldFits(r))
            return false;
    return true;
}
// Ties the option rows to the layout of the option block. A changed field type, array length or
// position that the row does not follow stops the build here, before a value can be stored through
// the wrong type. Only the field's place, the type and the size column are compared. The
// parameters p1 and p2 are not read by the check, so whoever changes a length limit has to compare
// it with the size column of the same row by hand.
static_assert(allFieldsFit(), "an option row names a field of another width or type");
// The array length is fixed by optOptTableEntries, so one row too many is already an error in the
// language. One row too few is not: the compiler fills the remaining elements with zero values,
// the end row moves up one place, and the last element is filler. Looking at the id of the last
// element catches that. A new option goes in before the end row, and the constant grows by one
// with it.
static_assert(optionTable[optOptTableEntries - 1].id == OPT_LASTENTRY);
// The same guard for the keyword table, which has a length constant of its own. The end row must
// stay last here for a second reason: the order of this table is the lookup order, so the rows in
// front of ZZZLASTENTRY are tried before it. The two tables are not compared with each other, so
// an option added to one of them gets no reminder from these checks that the other may need a row
// too.
static_assert(optSharedOptionTable[OPT_KEYWORD_TABLE_ENTRIES - 1].id == OPT_LASTENTRY);

// The position of a name is the value of its enumerator, because nameOf uses the value as the
// index. Names must therefore be added, removed and moved together with the enumerators. enumType
// stands among the pointer types and kxUint64Type at the very end, away from the other integers;
// sorting them into tidier groups here would make the names after the moved entry come out wrong.
constexpr const char* kValueTypeNames[] = {
    "kxInt8Type", "kxUint8Type", "kxInt16Type", "kxUint16Type", "kxInt32Type",
    "kxUint32Type", "kxBoolType", "charType", "uCharType", "charPtrType",
    "OptInclExclPtrType", "FSnameEntryPtrType", "DomainEntryPtrType", "OptDirExclPtrType", "enumType",
    "OptionErrorNodePtrType", "pmMgmtClassPtrType", "nwPasswordEntryPtrType", "kxUint64Type",
};
// Dividing the size of the array by the size of its first element gives the number of names, 19
// here. A value type added without a name stops the build, where otherwise its name would quietly
// come out as a question mark. The check sees the number and not the order: two names that have
// changed places still pass.
static_assert(sizeof kValueTypeNames / sizeof kValueTypeNames[0] == optValueTypeCount);

// Rule names by enumerator value, as above. Names stay in the list whether or not an option row
// refers to the rule: rulePlvServerName holds its position although the PLVSNAME row states
// ruleStringLength. Taking it out alone would shift the names that follow it by one.
constexpr const char* kRuleNames[] = {
    "ruleNone", "ruleToggle", "ruleNotNull", "ruleStringLength", "ruleIsDigit",
    "ruleMinimum", "ruleMinMax", "ruleDefMinMax", "ruleQuotedStringLength", "ruleAlphaNumeric",
    "ruleAbsolutePath", "ruleFunction", "ruleDialMode", "ruleCommMethod", "ruleFormat",
    "ruleIpxAddress", "ruleIpxSocket", "ruleHostCommand", "ruleTcpBufferSize", "rulePasswordAccess",
    "ruleIncludeExclude", "ruleShortOptForm", "rulePlvServerName", "ruleFileSysInfo", "ruleErrorLogName",
    "ruleOptFile", "ruleLast",
};
// ruleLast is a rule in its own right, the one the end row of the option table carries, and it has
// a name in the list. It is thus the highest value and not the count, so the count is one more:
// the 27 names belong to the values 0 to 26.
static_assert(sizeof kRuleNames / sizeof kRuleNames[0] == ruleLast + 1);

// Transform names by enumerator value. The same rule of position holds: transformNone must come
// first if it is to be the name for 0, and a transform that is put between two others in the
// enumeration needs its name at the same spot here. Appending it to the end of this list would
// satisfy the count below and still mislabel the transforms from that spot on.
constexpr const char* kTransformNames[] = {
    "transformNone", "transformBaudRate", "transformDialMode", "transformFileSize",
    "transformKilobyteToByte", "transformModeName", "transformFullSpace", "transformTcpWindowSize",
    "transformReplace", "transformScheduleCmd", "transformNoUpper", "transformTraceFileLength",
    "transformDateFormat", "transformNumberFormat", "transformTimeFormat", "transformPhoneNumber",
    "transformQuietVerbose", "transformSchedCompleteAction", "transformSchedMode", "transformTestFlag",
    "transformTraceFlag", "transformTraceFile", "transformErrorLog", "transformPlvServerName",
    "transformNwIgnoreCompressBit", "transformLast",
};
// As with the rules, the closing enumerator has a name of its own, so the length is its value plus
// one. The 26 names cover the values 0 to 25. A transform added before transformLast raises that
// value by one and makes this line fail until its name is in the list.
static_assert(sizeof kTransformNames / sizeof kTransformNames[0] == transformLast + 1);

// These names are spelled differently from the enumerators in the option table: the rows say
// optcbDomain and optcbFlag, while the list says optDomainCallBack and optFlagCallBack. Someone
// who searches the table for a name seen in printed output has to translate it first. Position
// decides here too, so the order has to follow the optcb enumerators and not the alphabet.
constexpr const char* kCallBackNames[] = {
    "optGeneralCallBack", "optDomainCallBack", "optMountPointCallBack", "optFsTypeCallBack",
    "optUserGroupCallBack", "optMachineNameCallBack", "optLogRetentionCallBack", "optSchedRunsCallBack",
    "optFlagCallBack", "optLanguageCallBack", "optHVZLSACPCallBack", "optRevokeAccessCallBack",
    "optMatchCharCallBack", "optNWUserCallBack",
};
// The comparison uses a plain count without adding one, unlike the rules and transforms, because
// this list ends with a real callback and has no name for a closing enumerator. With 14 names the
// valid values are 0 to 13.
static_assert(sizeof kCallBackNames / sizeof kCallBackNames[0] == optCallBackCount);

// Shared lookup behind the four public name functions. The array is taken by reference so that its
// length N is deduced from the argument; passed as a plain pointer, it would lose the length and
// there would be nothing to check the value against. Each list has its own N, so none of the
// callers has to pass a count that could go stale when names are added.
template <size_t N> const char* nameOf(const char* const (&names)[N], u32 value)
{
    // The value is checked before it is used as an index, so a damaged or unknown number in a row
    // still prints as something. For the 14 callback names, 13 gives the last one and 14 gives the
    // question mark. A negative number converted to u32 becomes very large and ends there too. The
    // result is never null, so it can go straight into a formatted print.
    return value < N ? names[value] : "?";
}

} // namespace

// Takes a plain number instead of the enumeration, so a caller may pass whatever a row contains,
// valid or not. The text is a string constant that lives as long as the program: callers must
// neither free nor change it, and they may keep the pointer. The value 18 gives kxUint64Type, and
// 19 gives the question mark.
const char* optValueTypeName(u32 type) { return nameOf(kValueTypeNames, type); }
// The list includes the closing rule, so the end row of the option table prints as ruleLast and
// not as a question mark; the first value without a name is 27. The returned text is constant, as
// for the value types.
const char* optRuleName(u32 rule) { return nameOf(kRuleNames, rule); }
// An option without conversion gives the text transformNone and not an empty one, so a caller that
// wants to leave the column out for such rows has to test the value itself. Numbers from 26
// upwards give the question mark.
const char* optTransformName(u32 transform) { return nameOf(kTransformNames, transform); }
// Gives the name of a callback and neither finds nor calls it, so it can be used on a row without
// side effects. Most option rows carry optcbGeneral; the text for it is the first in the list as
// long as that enumerator has the value 0.
const char* optCallBackName(u32 callback) { return nameOf(kCallBackNames, callback); }
