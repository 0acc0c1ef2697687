// Types of the asset imports the bundler provides.
/// <reference types="vite/client" />
