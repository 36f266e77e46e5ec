// View modules: the registered view types beyond the grid, with the address of
// each module's browser part.
import { api } from './core.js';

export const listViewModules = () => api('GET', '/view-modules');
