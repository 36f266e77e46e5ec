// Webhooks of a data source.
import { api, seg } from './core.js';

const hooks = (id) => `/datasources/${seg(id)}/webhooks`;

export const listWebhooks = (id) => api('GET', hooks(id));
/** body: {target_url, events, table_ids (empty: every table), secret, enabled} */
export const createWebhook = (id, body) => api('POST', hooks(id), body);
/** A full replacement of target, events, tables and enabled; secret null keeps it, "" removes it.
 * With the webhook's `version` it is refused (412) when someone saved the webhook since. */
export const updateWebhook = (id, webhookId, body) => api('PATCH', `${hooks(id)}/${seg(webhookId)}`, body);
export const deleteWebhook = (id, webhookId) => api('DELETE', `${hooks(id)}/${seg(webhookId)}`);
