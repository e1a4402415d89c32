// The host application's objects and the methods the forwarder calls on
// them, spelled exactly as the host names them. Every sender takes its names
// from here.
#pragma once

namespace host {

// Objects.
constexpr const char* kRemoteApi = "RemoteApi";
constexpr const char* kNetworkManager = "NetworkManager";
constexpr const char* kDezuro = "Dezuro";

// RemoteApi: transport, timecode and frame rate. Answered with a String first field.
constexpr const char* kDisplayedTimecode = "displayedTimecode()";
constexpr const char* kDisplayedFrameRate = "displayedFrameRate()";
constexpr const char* kTransportStateString = "transportStateString()";
constexpr const char* kCurrentFileName = "currentFileName()";
// RemoteApi: transport commands. Any reply will do.
constexpr const char* kPlay = "play()";
constexpr const char* kStop = "stop()";
constexpr const char* kRecord = "record()";
constexpr const char* kPlayFile = "play(QString)";
constexpr const char* kFastForwardPlay = "fastForwardPlay(PlaybackSpeed)";
constexpr const char* kFastReversePlay = "fastReversePlay(PlaybackSpeed)";
// RemoteApi: pending events, an ArrayStrings of key/value pairs.
constexpr const char* kGetEvents = "getEvents()";
// RemoteApi: take list. An Int handle, then an ArrayStrings entry.
constexpr const char* kTakeListHandle = "takeListHandle(QString)";
constexpr const char* kTakeListEntry = "takeListEntry(int,TakeAccess)";
constexpr const char* kTakeListEntryWithText = "takeListEntry(int,TakeAccess,QString)";
// RemoteApi: asynchronous queries. A reply, then WebData packets, the last
// with byte 6 = 2.
constexpr const char* kGetFileDetails = "getFileDetailsAsyncRequest(QString)";
constexpr const char* kGetFileTracks = "getFileTracksAsyncRequest(int)";
constexpr const char* kGetListFromNvList = "getListFromNvList(QString)";
// RemoteApi: stored lists and file copy. A status.
constexpr const char* kSetListOfNvList = "setListOfNvList(QString,bool,bool,QStringList)";
constexpr const char* kCopyFile = "copyFile(QString,int)";

// NetworkManager: device table. An Int count, then an ArrayStrings per unit.
constexpr const char* kTotalDevices = "totalDevices()";
constexpr const char* kDeviceInfo = "deviceInfo(int)";
// NetworkManager: notifications. Nothing is awaited.
constexpr const char* kSignalLocalDeviceReady = "signalLocalDeviceReady()";
constexpr const char* kDeviceOnline = "deviceOnline(QString,int,QString,ulong,quint64)";
constexpr const char* kDeviceOffline = "deviceOffline(QString,int)";
constexpr const char* kRxCableConnectChanged = "rxCableConnectChanged(bool)";

// Dezuro: the addresses the interface really has. Nothing is awaited.
constexpr const char* kSetNetConfig = "setNetConfig(QString,QString,QString,bool)";

} // namespace host
