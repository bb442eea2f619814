/* The exported C interface of the Quelmora engine: create and drive a node, its networks, the member file
 * transfer and the broadcast feed. Texts in and out are NUL-terminated UTF-8. */
#ifndef QUELMORA_H
#define QUELMORA_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QM_API __attribute__((visibility("default")))
#else
#define QM_API
#endif

/* The opaque node handle. */
typedef struct NodeHandle NodeHandle;

/* The host's log callback: level 0 debug, 1 information, 2 warning, 3 error; the text is valid only during the
 * call. */
typedef void (*qm_log_callback)(int level, const char* text, void* user);

/* Conventions: every argument may be null. Int results are 0 on success, -1 for a null handle or a missing
 * argument, -2 file server or file sending failed, -3 start, join or broadcast failed (ping: no session in time),
 * -5 adapter switch failed, -7 network not joined. Text results point into buffers of the handle kept for the
 * calling thread; a text stays valid until the same thread calls the same function on the handle again, or until
 * the handle is destroyed. A failing call that reports a message copies it into the handle's last error;
 * qm_node_last_error gives a thread whose own calls on the handle have failed the message of its own last failure
 * (another thread's failure meanwhile does not replace it), and any other thread the handle's last message. */

/* Library, log and node lifecycle. */
QM_API const char* qm_version(void);
QM_API void qm_set_log(qm_log_callback callback, void* user);
QM_API void qm_set_event(void* callback, void* user); /* accepted and ignored: no event is delivered */
QM_API NodeHandle* qm_node_create(const char* dataDirectory);
QM_API void qm_node_destroy(NodeHandle* handle);
QM_API int qm_node_start(NodeHandle* handle, int port);
QM_API void qm_node_stop(NodeHandle* handle);
QM_API int qm_node_is_running(NodeHandle* handle);
QM_API const char* qm_node_address(NodeHandle* handle);
QM_API const char* qm_node_public_key(NodeHandle* handle);
QM_API const char* qm_node_last_error(NodeHandle* handle);
QM_API const char* qm_node_status(NodeHandle* handle);
QM_API int qm_node_set_controller(NodeHandle* handle, const char* url);
QM_API int qm_node_set_token(NodeHandle* handle, const char* token);

/* Network operations. */
QM_API int qm_node_join(NodeHandle* handle, const char* networkId, const char* displayName);
QM_API int qm_node_leave(NodeHandle* handle, const char* networkId);
QM_API int qm_node_enable_tun(NodeHandle* handle, const char* networkId, int on);
QM_API int qm_node_ping(NodeHandle* handle, const char* networkId, const char* peerAddress);
QM_API int qm_node_set_permission(NodeHandle* handle, const char* networkId, int allowLan, int allowInternet,
                                  int maxPeers, const char* ports);
QM_API int qm_node_set_relay_options(NodeHandle* handle, const char* networkId, int relayRateKbps, int relaySlots,
                                     int directWaitMs, int proxyEnabled, int proxyRateKbps, int proxyPeers);
QM_API int qm_node_set_path_options(NodeHandle* handle, const char* networkId, int directMarginMs,
                                    int relayCooldownMs, int punchWindowMs, int punchRounds, int punchIntervalMs);
QM_API int qm_node_set_force_relay(NodeHandle* handle, const char* networkId, const char* peers);
QM_API const char* qm_node_diagnostics(NodeHandle* handle, const char* networkId);
QM_API int qm_node_file_server(NodeHandle* handle, const char* networkId, const char* directory, int port,
                               int enable);
QM_API int qm_node_send_file(NodeHandle* handle, const char* networkId, const char* member, const char* path);
QM_API int qm_node_broadcast(NodeHandle* handle, const char* networkId, const char* message);
QM_API const char* qm_node_broadcasts(NodeHandle* handle, const char* networkId, long long since);
QM_API const char* qm_node_share_state(NodeHandle* handle);

#ifdef __cplusplus
}
#endif

#endif /* QUELMORA_H */
