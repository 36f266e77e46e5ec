// Document templates (administrators only).
import { api } from './core.js';

export const listDocumentTemplates = () => api('GET', '/document-templates-admin');
