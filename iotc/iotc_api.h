/* Client side of our P2P SDK: connection (IOTC_*), AV streams and control
 * messages (av*), reliable data channels (RDT_*).
 *
 * Results >= 0 are handles or byte counts; negative results are the error codes
 * below. Every call is thread-safe: a session's receive, command, video, audio
 * and transfer threads may call at once. Closing a session, stopping an AV
 * index, destroying or aborting an RDT channel and de-initialising all wake the
 * calls blocked on what they end, which return an error code.
 *
 * Start-up order: our settings calls (IOTC_Setup_*), IOTC_Initialize2,
 * avInitialize, RDT_Initialize. Shut-down order: IOTC_Connect_Stop, sessions
 * closed, RDT_DeInitialize, avDeInitialize, IOTC_DeInitialize. After
 * IOTC_DeInitialize the SDK may be initialised again in the same process; the
 * settings stay as they were set.
 *
 * A session is found by UID three ways, reported as the mode of the session
 * information: LAN (a UDP lookup to the LAN broadcast address and port, then a
 * direct TCP connection; or an ICE pair of two local addresses), P2P (an ICE
 * pair through the routers' address mappings, the candidates swapped through
 * the rendezvous server; or a TCP connection to the address the server holds
 * for the device when the server does no ICE) and RELAY (an ICE pair through
 * the TURN server the rendezvous server names, or bytes carried by the
 * rendezvous server itself when no pair works, and always when relaying is
 * forced).
 *
 * Every session runs inside TLS 1.3 on whichever path it took, the relay
 * included: nothing of it crosses the network in clear.
 *
 * Device identity: every device has a key pair. Its TLS certificate carries
 * the key, and in the session handshake the device also signs a fresh nonce
 * of the client, so the SDK knows which key the session reached; a device that cannot prove the key it shows
 * is not connected to. Rendezvous servers pin a UID to the key it first registered with and tell the client
 * that key's fingerprint; a path that reaches a device with another key is not used. An application that
 * keeps the fingerprint of a device it logged in to before (IOTC_Session_Get_Fingerprint) hands it to the
 * next connect (IOTC_Session_Expect_Fingerprint), and then only that key is accepted, whatever a server says.
 * A device found only on the LAN, with no pin and no server that knows its UID, proves nothing about
 * being the UID's device: the SDK does not connect to it (IOTC_ER_DEVICE_NOT_TRUSTED), unless the
 * application allows trust on first use on its LAN (IOTC_Setup_LAN_First_Use).
 */
#ifndef QUELIX_IOTC_API_H
#define QUELIX_IOTC_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- connection layer results ---- */
#define IOTC_ER_NoERROR 0
#define IOTC_ER_UNKNOWN_UID -10        /* no rendezvous server knows the UID and no LAN device answered */
#define IOTC_ER_NOT_INITIALIZED -12    /* IOTC_Initialize2 was not called, or IOTC_DeInitialize was */
#define IOTC_ER_INVALID_SID -14        /* session id out of range, not taken, or already closed */
#define IOTC_ER_NO_FREE_SID -18        /* every session id is in use */
#define IOTC_ER_SESSION_CLOSED -22     /* the peer closed the session (or broke the protocol) */
#define IOTC_ER_ALIVE_TIMEOUT -23      /* nothing heard from the peer within the alive time-out */
#define IOTC_ER_CONNECT_ABORTED -27    /* IOTC_Connect_Stop_BySID / IOTC_Connect_Stop ended the connect */
#define IOTC_ER_ALREADY_INITIALIZED -3 /* IOTC_Initialize2 twice without IOTC_DeInitialize */
#define IOTC_ER_INVALID_ARG -46        /* null or out-of-range argument, or a record of the wrong size */
#define IOTC_ER_DEVICE_BUSY -48        /* the device already serves as many clients as it allows */
#define IOTC_ER_SETTINGS_LOCKED -49    /* settings calls must come before IOTC_Initialize2 */
#define IOTC_ER_DEVICE_OFFLINE -90     /* the UID is known but no path (LAN, P2P, relay) reached it */
#define IOTC_ER_DEVICE_KEY_MISMATCH                                          \
    -60 /* a device answered for the UID but with a key other than the one   \
           expected (IOTC_Session_Expect_Fingerprint, or else the key the    \
           rendezvous server holds for the UID): not the device, or a device \
           whose key changed; no session was opened */
#define IOTC_ER_DEVICE_NOT_TRUSTED                                          \
    -61 /* only a LAN lookup answered for the UID, and nothing ties the key \
           of what answered to the UID: no pin, no rendezvous server that   \
           knows the UID, and IOTC_Setup_LAN_First_Use is off. Nothing was  \
           sent to it (no login, no ticket); no session was opened */

/* ---- AV layer results ---- */
#define AV_ER_NoERROR 0
#define AV_ER_INVALID_ARG -20000 /* null buffer, negative size, control message too long */
#define AV_ER_BUFFER_TOO_SMALL                                                                      \
    -20001                           /* the frame or message did not fit the buffer; it is dropped, \
                                            the sizes it had are reported */
#define AV_ER_CHANNEL_IN_USE -20002  /* avClientStart2 on a channel that already has an AV index */
#define AV_ER_NOT_INITIALIZED -20019 /* avInitialize was not called, or avDeInitialize was */
#define AV_ER_LOGIN_REFUSED -20009   /* login refused: wrong user or password */
#define AV_ER_INVALID_INDEX -20010   /* AV index unknown, stopped, or its session closed locally */
#define AV_ER_TIMEOUT -20011         /* nothing arrived within the time-out (login, avRecvIOCtrl) */
#define AV_ER_NO_FRAME -20012        /* no frame ready yet; try again */
#define AV_ER_INCOMPLETE_FRAME                                            \
    -20013 /* the sender gave up a frame part way; the received prefix is \
              copied, actual and expected sizes are reported */
#define AV_ER_LOSED_THIS_FRAME                                                                     \
    -20014                          /* one or more whole frames were dropped (flow control) before \
                                      the next frame; returned once per gap */
#define AV_ER_SESSION_CLOSED -20015 /* the peer closed the session (or broke the protocol) */
#define AV_ER_ALIVE_TIMEOUT -20016  /* nothing heard from the peer within the alive time-out */
/* The device took the login without proving that it knows the password: not the camera of that
 * password (an impostor that says yes to anything). Nothing of the session is to be trusted. */
#define AV_ER_LOGIN_UNPROVEN -20032

/* ---- RDT results ---- */
#define RDT_ER_NoERROR 0
#define RDT_ER_NOT_INITIALIZED -10000 /* RDT_Initialize was not called */
#define RDT_ER_INVALID_ARG -10001     /* null buffer, size 0, or a write of more than 1280 bytes */
#define RDT_ER_EXCEED_MAX_CHANNEL \
    -10002                             /* more channels open at once than RDT_Set_Max_Channel_Number allows */
#define RDT_ER_CHANNEL_IN_USE -10003   /* RDT_Create on a channel that already has an RDT id in the session */
#define RDT_ER_IOTC_CHANNEL_OFF -10004 /* RDT_Create before IOTC_Session_Channel_ON for that channel */
#define RDT_ER_SESSION_GONE -10006     /* the IOTC session under the channel closed or was lost */
#define RDT_ER_TIMEOUT -10007          /* RDT_Read or RDT_Create: nothing within the time-out */
#define RDT_ER_INVALID_RDT_ID -10008   /* the RDT id is unknown */
#define RDT_ER_REMOTE_ABORT -10009     /* the peer aborted the channel; unread data is dropped */
#define RDT_ER_LOCAL_ABORT -10010      /* this side called RDT_Abort */
#define RDT_ER_DESTROYED -10011        /* RDT_Destroy or RDT_DeInitialize ended the channel under a call */
#define RDT_ER_REMOTE_CLOSED -10016    /* the peer destroyed its end and every byte it sent was read */
#define RDT_ER_SEND_WINDOW_FULL -10017 /* the peer's receive window is full: retry later */

#define RDT_MAX_WRITE 1280 /* largest RDT_Write */

/* Port devices answer LAN lookups on unless configured otherwise. The SDK itself
   sends no lookup until IOTC_Setup_LAN_Lookup names an address and a port. */
#define IOTC_DEFAULT_LAN_PORT 32761

/* Session information (156 bytes, IOTC_Session_Check_Ex and IOTC_Session_Check). */
typedef struct tagIOTCSessionInfo {
    uint32_t Size;         /* caller sets 156 for IOTC_Session_Check_Ex */
    uint8_t Mode;          /* 0 P2P, 1 RELAY, 2 LAN */
    uint8_t IsDevice;      /* 0: this end is the client */
    uint8_t NatType;       /* 0 = not known (we never probe NATs) */
    uint8_t RemoteNatType; /* 0 = not known */
    uint8_t RelayType;     /* 0 none, 1 TCP relay through the rendezvous server */
    uint8_t Reserved1[3];
    char RemoteIP[48]; /* address the session's TCP connection goes to (the relay in mode RELAY) */
    uint16_t RemotePort;
    uint16_t Reserved2;
    char WanIP[48]; /* device address: the rendezvous server's view, or the LAN address */
    uint16_t WanPort;
    uint16_t Reserved3;
    uint8_t IOTCVersion[4];  /* major, minor, patch, build of the device's SDK */
    uint32_t KBytesSent;     /* session kilobytes written so far */
    uint32_t KBytesReceived; /* session kilobytes read so far */
    char UID[28];            /* first 27 bytes of the UID */
} tagIOTCSessionInfo;

/* Codecs of tagFrameInfo.codec_id. */
#define IOTC_CODEC_VIDEO_H264 78
#define IOTC_CODEC_VIDEO_H265 80
#define IOTC_CODEC_AUDIO_AAC 0x88
#define IOTC_CODEC_AUDIO_G711U 0x89
#define IOTC_CODEC_AUDIO_G711A 0x8A

/* Frame information, filled for every video and audio frame (16 bytes, little-endian). */
typedef struct tagFrameInfo {
    uint16_t codec_id; /* IOTC_CODEC_VIDEO_* or IOTC_CODEC_AUDIO_* */
    uint8_t flags;     /* video: 1 = key frame; audio: bit 0 stereo, bit 1 16-bit, bits 2.. rate index */
    uint8_t cam_index; /* stream channel the frame belongs to */
    uint8_t onlineNum; /* clients receiving this stream when the frame was sent */
    uint8_t reserved[3];
    uint32_t timestamp; /* capture time, seconds since 1970; 0 = none */
    uint32_t msCounter; /* millisecond counter; modulo 1000 = milliseconds */
} tagFrameInfo;

#ifdef __cplusplus
static_assert(sizeof(tagIOTCSessionInfo) == 156, "session information is 156 bytes");
static_assert(sizeof(tagFrameInfo) == 16, "frame information is 16 bytes");
#endif

/* ---- our settings: before IOTC_Initialize2 (IOTC_ER_SETTINGS_LOCKED otherwise) ---- */
/* Rendezvous servers, each "HOST:PORT" (IPv4 address or host name), optionally followed by
   "#" and the SHA-256 pin of the server's key in hex (64 digits); count 0 = LAN only. Every
   connection to a server runs TLS 1.3; a server without a pin is pinned at first contact. */
int IOTC_Setup_Servers(const char* const* hostPorts, int count);
/* File where server keys pinned at first contact are kept across runs (the program's data
   folder); null/empty = kept in memory only. */
int IOTC_Setup_Server_Pin_File(const char* path);
/* File where the resumption tickets cameras hand out after a login are kept across runs (the
   program's data folder, readable by the user alone); a ticket shown in a later connect lets
   the camera admit this client ahead of strangers. null/empty = kept in memory only. */
int IOTC_Setup_Ticket_File(const char* path);
/* LAN lookup: broadcast address (e.g. "255.255.255.255"; tests use "127.255.255.255") and port;
   a null/empty address or port 0 turns the LAN lookup off. */
int IOTC_Setup_LAN_Lookup(const char* broadcastAddr, unsigned short port);
/* Local IPv4 addresses the LAN lookup is sent from; count 0 = the system's choice. */
int IOTC_Setup_Local_Addresses(const char* const* addrs, int count);
/* 1: a device found by the LAN lookup alone (no pin for the connect, no rendezvous server that
   knows the UID) is trusted on first use: the session reaches whatever key answers, and the
   application pins it (IOTC_Session_Get_Fingerprint) after the login. Only for a LAN whose
   members are trusted: a fake answer to the lookup would get the login. 0 (the default): such a
   connect fails with IOTC_ER_DEVICE_NOT_TRUSTED before anything is sent to the device. */
int IOTC_Setup_LAN_First_Use(int on);
/* 1: reach devices through the relay only (no LAN, no direct connection). */
int IOTC_Setup_Force_Relay(int on);
/* Alive time-out in milliseconds, for tests of the alive rule; IOTC_Setup_Session_Alive_Timeout
   sets the same value in seconds. */
int IOTC_Setup_Session_Alive_Timeout_Ms(unsigned int ms);

/* ---- connection layer ---- */
/* Seconds without any traffic after which a session counts as lost (default 10). */
int IOTC_Setup_Session_Alive_Timeout(unsigned int seconds);
/* udpPort: accepted for compatibility, unused (sessions run over TCP). */
int IOTC_Initialize2(unsigned short udpPort);
int IOTC_DeInitialize(void);
/* Total time a P2P (direct and relayed) connect may take, in milliseconds (default 20000). */
void IOTC_Setup_P2PConnection_Timeout(unsigned int ms);
/* Time the LAN lookup waits for an answer, in milliseconds (default 3000). */
void IOTC_Setup_LANConnection_Timeout(unsigned int ms);
/* Reserves a session id for IOTC_Connect_ByUID_Parallel. */
int IOTC_Get_SessionID(void);
/* Finds the device and opens a session on the reserved id; returns sid or an error.
   A failed connect releases the id. */
int IOTC_Connect_ByUID_Parallel(const char* uid, int sid);
/* Ends a pending connect of sid at once (it returns IOTC_ER_CONNECT_ABORTED). */
int IOTC_Connect_Stop_BySID(int sid);
/* Ends every pending connect. */
void IOTC_Connect_Stop(void);
/* ---- device identity ---- */
#define IOTC_FINGERPRINT_SIZE 32 /* SHA-256 of the device's public key */
/* Pins the key the connect on a reserved sid must reach: call between IOTC_Get_SessionID and
   IOTC_Connect_ByUID_Parallel. A connect that reaches the UID only with other keys fails with
   IOTC_ER_DEVICE_KEY_MISMATCH. size must be IOTC_FINGERPRINT_SIZE. 0, IOTC_ER_INVALID_SID (sid not
   reserved) or IOTC_ER_INVALID_ARG. */
int IOTC_Session_Expect_Fingerprint(int sid, const unsigned char* fingerprint, int size);
/* Fingerprint of the key of the device an open session reached (what to pin after a successful
   login). size must be at least IOTC_FINGERPRINT_SIZE. Returns IOTC_FINGERPRINT_SIZE, or
   IOTC_ER_INVALID_SID / IOTC_ER_INVALID_ARG / IOTC_ER_NOT_INITIALIZED. */
int IOTC_Session_Get_Fingerprint(int sid, unsigned char* fingerprint, int size);

/* Session information; info->Size must be 156. 0, or the session's error code. */
int IOTC_Session_Check_Ex(int sid, tagIOTCSessionInfo* info);
/* 0 while the session is alive (info may be null), else its error code. */
int IOTC_Session_Check(int sid, tagIOTCSessionInfo* info);
/* Closes the session: the peer sees it closed; blocked calls on it return. */
int IOTC_Session_Close(int sid);
/* Marks an IOTC channel (1..31) of the session for RDT use. */
int IOTC_Session_Channel_ON(int sid, unsigned char channel);
int IOTC_Session_Channel_OFF(int sid, unsigned char channel);

/* ---- AV layer ---- */
/* maxChannels: most AV indexes at once; returns it. */
int avInitialize(int maxChannels);
int avDeInitialize(void);
/* Logs in on AV channel `channel` of the session: proves the password by challenge-response
   (never sent, and the proof holds only inside this session's TLS connection). timeoutSecs bounds the wait
   for the device's answer. Returns the AV index. serviceType receives the device's service word; resend is
   set to 0 (no resend). */
int avClientStart2(int sid, const char* user, const char* password, unsigned int timeoutSecs,
                   unsigned int* serviceType, unsigned char channel, int* resend);
int avClientStop(int avIndex);
/* Sends one control message (at most 16384 bytes of data). 0 or an error. */
int avSendIOCtrl(int avIndex, unsigned int type, const char* data, int size);
/* Sends one audio frame of the client's voice to the device's speaker (talk; at most 65536 bytes,
 * frameInfo the 16-byte frame information describing its codec as for received audio). The device
 * plays it only while it granted this client the talk (its own control messages). Frames the path
 * cannot take at once are dropped (AV_ER_LOSED_THIS_FRAME): talk is never queued up behind.
 * 0 or an error. */
int avSendAudioData(int avIndex, const char* data, int size, const char* frameInfo, int infoSize);
/* Waits up to timeoutMs for a control message; returns its length, type in *type. */
int avRecvIOCtrl(int avIndex, unsigned int* type, char* buffer, int maxSize, unsigned int timeoutMs);
/* Takes the next video frame without waiting: its length, or AV_ER_NO_FRAME and the other
   codes above. actualSize/expectedSize receive the received and the sent size; frameInfo receives
   the 16-byte frame information (infoMaxSize >= 16); frameIndex the sender's frame number. */
int avRecvFrameData2(int avIndex, char* buffer, int maxSize, int* actualSize, int* expectedSize,
                     char* frameInfo, int infoMaxSize, int* actualInfoSize, unsigned int* frameIndex);
/* Takes the next audio frame without waiting, as avRecvFrameData2. */
int avRecvAudioData(int avIndex, char* buffer, int maxSize, char* frameInfo, int infoMaxSize,
                    unsigned int* frameIndex);
/* Wait up to timeoutMs (at most an hour) until avRecvFrameData2 / avRecvAudioData has
 * something to give (a frame or a loss), without taking it: 0 when it has, AV_ER_TIMEOUT
 * when nothing came, or the code that ended the index. A receive loop waits here instead
 * of sleeping between polls, so it wakes when a frame arrives and not before. */
int avWaitFrameData(int avIndex, unsigned int timeoutMs);
int avWaitAudioData(int avIndex, unsigned int timeoutMs);
/* Drops every received and not yet taken video and audio frame of the index. */
int avClientCleanBuf(int avIndex);

/* ---- RDT: reliable byte channels over IOTC channels of a session ---- */
/* Most RDT channels one session may have open at once (default 4); before RDT_Initialize. */
int RDT_Set_Max_Channel_Number(int count);
int RDT_Initialize(void);
int RDT_DeInitialize(void);
/* Opens the channel and waits up to timeoutMs for the peer to open its end. Returns the RDT id. */
int RDT_Create(int sid, unsigned int timeoutMs, unsigned char channel);
/* Queues at most 1280 bytes; the count, or RDT_ER_SEND_WINDOW_FULL while the peer's window is full. */
int RDT_Write(int rdtId, const char* data, int size);
/* Sleeps until a write of size bytes (at most 1280) fits the peer's window: 0, RDT_ER_TIMEOUT,
 * RDT_ER_REMOTE_CLOSED or an end code. A writer that got RDT_ER_SEND_WINDOW_FULL waits here. */
int RDT_Wait_Writable(int rdtId, int size, unsigned int timeoutMs);
/* Waits up to timeoutMs for data; returns 1..size bytes, RDT_ER_TIMEOUT, or an end code. */
int RDT_Read(int rdtId, char* buffer, int size, unsigned int timeoutMs);
/* Waits until everything written went to the network. */
int RDT_Flush(int rdtId);
/* Kills the channel at once on both ends; blocked calls return RDT_ER_LOCAL_ABORT. */
int RDT_Abort(int rdtId);
/* Releases the id; the peer can still read what was written (then RDT_ER_REMOTE_CLOSED). */
int RDT_Destroy(int rdtId);

#ifdef __cplusplus
}
#endif

#endif /* QUELIX_IOTC_API_H */
