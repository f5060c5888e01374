/* Identifiers of the dialog template and its controls, shared by the
   resource scripts and the code (the resource compiler reads C only). */
#ifndef KLM_APP_WIN32_RESOURCE_H
#define KLM_APP_WIN32_RESOURCE_H

#define IDD_MAIN 129
#define IDC_PROGRESS 1001
#define IDC_SEARCH 1002
#define IDC_UPDATE 1003
#define IDC_DISTRIBUTOR 1004
#define IDC_PANE 1006
#define IDC_CLEAR 1007
#define IDC_LABEL (-1)

#endif
